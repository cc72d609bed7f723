"""The C interface frame through ctypes, and the extension module."""
import ctypes
import importlib
import os
import subprocess
import sys

import pytest

import qvlib
from qvlib import call_io

EXPORTS = sorted(list(qvlib.SIGNATURES) + ["PyInit_quandralveth_dicore"])


def test_exported_symbols_are_exactly_the_interface():
    out = subprocess.run(["nm", "-D", "--defined-only", qvlib.library_path()],
                         check=True, capture_output=True, text=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == EXPORTS
    assert len(names) == 32  # the 29 exports, the two extensions and the module entry
    assert {"qv_pipeline_batch_flags_v1", "qv_pipeline_receive_batch_v1"} <= set(names)


def test_library_does_not_link_libpython():
    out = subprocess.run(["readelf", "-d", qvlib.library_path()], check=True, capture_output=True,
                         text=True).stdout
    assert "libpython" not in out


def test_first_handles_of_a_process():
    # A fresh process, so no earlier test has drawn handle numbers.
    code = (
        "import sys; sys.path.insert(0, %r); import qvlib; l = qvlib.load();"
        "a = l.qv_fusion_state_create_v1(); b = l.qv_fusion_state_create_v1();"
        "print(a, b)" % os.path.dirname(__file__)
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=os.environ).stdout.split()
    assert out == ["1000000", "1000001"]


@pytest.mark.parametrize("name,text", [
    ("qv_standardize_json_v1", b"{}"),
    ("qv_transporter_send_v1", b'{"ok":false,"error":"qv_transporter_send_v1_not_implemented"}'),
    ("qv_handshake_negotiate_v1", b'{"ok":false,"error":"qv_handshake_negotiate_v1_not_implemented"}'),
])
def test_placeholder_texts_by_capacity(lib, name, text):
    fn = getattr(lib, name)
    r, buf = call_io(fn, None, len(text) - 1)
    assert r == -len(text) and buf == b"\xa5" * (len(text) - 1)
    r, buf = call_io(fn, b"ignored", len(text))
    assert r == len(text) and buf == text


def test_version(lib):
    buf = ctypes.create_string_buffer(b"\xa5" * 26, 26)
    assert lib.qv_dicore_version(buf, 25) == 0
    assert buf.raw == b"\xa5" * 26
    assert lib.qv_dicore_version(buf, 26) == 1
    assert buf.raw == b"quandralveth_dicore/0.1.0\x00"


def test_crc_and_base62(lib):
    data = b"123456789"
    assert lib.qv_crc16_ccitt_pub(data, 9, 0x1021, 0xFFFF) == 0x29B1
    assert lib.qv_crc16_ccitt_pub(data, 9, 0x1021, 0) == 0x31C3
    assert lib.qv_crc8(data, 9, 7, 0) == 0xF4
    buf = ctypes.create_string_buffer(13)
    assert lib.qv_b62_encode_i64(-(2 ** 63), buf, 13) == 1
    assert buf.value == b"-aZl8N0y58M8"
    assert lib.qv_b62_encode_i64(-(2 ** 63), buf, 12) == 0
    ok = ctypes.c_int32(5)
    assert lib.qv_b62_decode_i64(b"2Bi", ctypes.byref(ok)) == 10000 and ok.value == 1
    assert lib.qv_b62_decode_i64(b"+5", ctypes.byref(ok)) == 0 and ok.value == 0


def test_parse_header_heartbeat(lib):
    head = bytes([127, 1, 0, 0, 0, 1, 24]) + bytes(6) + bytes([0])
    crc = lib.qv_crc16_ccitt_pub(head, len(head), 0x1021, 0xFFFF)
    pkt = head + crc.to_bytes(2, "big")
    slots = (ctypes.c_uint64 * 9)()
    assert lib.qv_parse_header_min(pkt, len(pkt), slots, 9) == 1
    assert list(slots) == [127, 127, 0, 1, 6, 1, 24, 0, 1]
    assert lib.qv_parse_header_min(pkt, 15, slots, 9) == 0
    assert lib.qv_parse_header_min(pkt, 16, slots, 8) == 0


def _fresh_import():
    sys.modules.pop("quandralveth_dicore", None)
    return importlib.import_module("quandralveth_dicore")


@pytest.fixture
def module_path():
    d = os.path.dirname(qvlib.library_path())
    sys.path.insert(0, d)
    yield
    sys.path.remove(d)


def test_module_abi_info(module_path):
    m = _fresh_import()
    text = m.abi_info_py()
    assert isinstance(text, str) and len(text) == 30
    assert text.startswith("quandralveth_dicore c-api+")
    with pytest.raises(TypeError):
        m.abi_info_py(1)
    assert m.__doc__ in ("", None)


def test_module_reimport_gives_same_object(module_path):
    a = _fresh_import()
    b = _fresh_import()
    assert a is b


def test_module_refuses_subinterpreters(module_path):
    _fresh_import()
    try:
        import _xxsubinterpreters as subs
    except ImportError:
        pytest.skip("no sub-interpreter support in this Python")
    interp = subs.create()
    try:
        code = ("import sys; sys.path.insert(0, %r)\n"
                "try:\n    import quandralveth_dicore\n    raise SystemExit('imported')\n"
                "except ImportError:\n    pass\n" % os.path.dirname(qvlib.library_path()))
        subs.run_string(interp, code)
    finally:
        subs.destroy(interp)
