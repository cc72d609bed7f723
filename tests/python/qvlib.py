"""ctypes view of the built library for the tests, loaded by path as the host does."""
import ctypes
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(_here, "..", "..")), "python"))

from dicore._native import SIGNATURES, declare  # noqa: E402  (the one declaration of every export)


def library_path():
    path = os.environ.get("QV_LIB")
    if not path:
        raise RuntimeError("QV_LIB must name the built quandralveth_dicore.so")
    return path


def load():
    return declare(ctypes.CDLL(library_path()))


def call_io(fn, data, cap, *lead, sentinel=0xA5):
    """Calls an (input, output) export with a buffer of cap bytes pre-filled with
    a sentinel. Returns (result, buffer bytes)."""
    buf = (ctypes.c_uint8 * max(cap, 1))(*([sentinel] * max(cap, 1)))
    inp = None if data is None else ctypes.create_string_buffer(bytes(data), len(data))
    n = 0 if data is None else len(data)
    r = fn(*lead, inp, n, buf, cap)
    return r, bytes(buf)[:cap]


def result(fn, data, *lead, cap=1 << 16):
    """The result bytes of a successful call (asserts a positive return)."""
    r, buf = call_io(fn, data, cap, *lead)
    assert r > 0, r
    return buf[:r]
