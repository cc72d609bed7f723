"""Output buffers for the library's output rule (n written, -n too small, 0 failure)."""
import ctypes

from .errors import DicoreError


class OutBuffer:
    """A reusable ctypes buffer that grows to the bound a call needs."""

    def __init__(self, size=4096):
        self.size = 0
        self.buf = None
        self.ensure(size)

    def ensure(self, size):
        if size > self.size:
            self.size = max(size, 2 * self.size)
            self.buf = ctypes.create_string_buffer(self.size)
        return self.buf


def call_into(fn, data, bound, *lead, buffer=None):
    """Calls fn(*lead, data, len, out, cap) with a buffer of at least `bound` bytes.

    The bound must be a proven upper bound of the answer: the call is never
    repeated, because repeating a state-changing call changes state again.
    """
    buf = (buffer or OutBuffer(bound)).ensure(bound)
    n = fn(*lead, data, len(data), buf, bound)
    if n > 0:
        return buf.raw[:n]
    if n == 0:
        raise DicoreError("%s failed" % fn.__name__)
    raise AssertionError("%s needed %d bytes beyond the proven bound %d" % (fn.__name__, -n, bound))
