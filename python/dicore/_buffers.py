"""Output buffers for the library's output rule: n bytes written, -n when the
buffer is too small (nothing written), 0 for a failure without a text.

A call that changes state keeps its change even when its answer does not fit,
and a second call is a new call (a second run of a fact gives a heartbeat). So
there are two ways to call, and every caller says which one it relies on:

* ``call_bounded``: the buffer is sized from a proven upper bound of the
  answer and the call is made exactly once. For every state-changing call
  whose answer can be bounded from its input.
* ``call_repeatable``: a too-small buffer is grown to the size the library
  reported and the call is made again. Only for calls that change no state
  (compression, decomposition) or whose repetition provably gives the same
  answer and leaves the same state (see the callers).
"""
from __future__ import annotations

import ctypes
import mmap
import threading
from typing import Any, Callable, Optional

from .errors import DicoreError

# No answer is longer: the library returns 0 instead.
ANSWER_MAX = 2147483647
# Linux's flag: reserve address space without counting it as committed memory.
_MAP_NORESERVE = getattr(mmap, "MAP_NORESERVE", 0x4000)


class OutBuffer:
    """A reusable ctypes buffer that grows to the largest size asked of it.

    Not shared between threads: each user holds a lock around its use.
    """

    __slots__ = ("buf", "size", "view")

    def __init__(self, size: int = 4096) -> None:
        self.size = 0
        self.buf: Any = None
        self.view: memoryview = memoryview(b"")
        self.ensure(size)

    def ensure(self, size: int) -> Any:
        """The buffer, grown (at least doubled, at most to the largest answer)
        when it holds fewer than size bytes."""
        if size > self.size:
            self.size = min(max(size, 2 * self.size), ANSWER_MAX)
            self.buf = ctypes.create_string_buffer(self.size)
            self.view = memoryview(self.buf).cast("B")
        return self.buf

    def take(self, n: int) -> bytes:
        """The first n bytes (copied; the buffer is reused by the next call)."""
        return self.view[:n].tobytes()


def _name(fn: Callable[..., int]) -> str:
    return getattr(fn, "__name__", "library call")


def call_bounded(fn: Callable[..., int], data: bytes, bound: int, *lead: Any, buffer: OutBuffer,
                 failure: str = "") -> bytes:
    """fn(*lead, data, len(data), out, cap) once, with at least `bound` bytes of room.

    A negative result means the proof of the bound is wrong; the call has
    already done its work, so nothing is retried and the error says so.
    """
    buf = buffer.ensure(bound)
    n = fn(*lead, data, len(data), buf, buffer.size)
    if n > 0:
        return buffer.take(n)
    if n == 0:
        raise DicoreError(failure or "%s failed" % _name(fn))
    raise DicoreError("%s answered %d bytes, beyond the proven bound of %d; its changes stand and it was not "
                      "repeated" % (_name(fn), -n, bound))


def call_repeatable(fn: Callable[..., int], data: bytes, *lead: Any, buffer: OutBuffer, failure: str = "") -> bytes:
    """fn(*lead, data, len(data), out, cap), repeated once with the reported size
    when the answer did not fit. Callers must justify that a repetition is harmless."""
    n = fn(*lead, data, len(data), buffer.buf, buffer.size)
    if n < 0:
        buf = buffer.ensure(-n)
        n = fn(*lead, data, len(data), buf, buffer.size)
    if n > 0:
        return buffer.take(n)
    if n == 0:
        raise DicoreError(failure or "%s failed" % _name(fn))
    # Only a caller that broke the single-user rule can see the answer grow in between.
    raise DicoreError("%s answer grew between two identical calls (%d bytes)" % (_name(fn), -n))


class ReservedBuffer:
    """Address space for the largest answer the library can give (ANSWER_MAX
    bytes), reserved without committing memory: only the pages an answer
    touches take memory. So every answer fits and a state-changing call whose
    answer has no bound in its input (the batch receiver: a differential packet
    rebuilds a stored template) is still made exactly once.

    ``ReservedBuffer.get()`` is one buffer per thread, or None where the
    system refuses the reservation (callers then take a slower road).
    """

    __slots__ = ("map", "address")
    _local = threading.local()
    # Pages of an answer above this size are handed back after it was read.
    RELEASE_ABOVE = 1 << 24

    def __init__(self) -> None:
        self.map = mmap.mmap(-1, ANSWER_MAX, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | _MAP_NORESERVE)
        self.address = ctypes.addressof(ctypes.c_char.from_buffer(self.map))

    @classmethod
    def get(cls) -> Optional["ReservedBuffer"]:
        buf = getattr(cls._local, "buf", False)
        if buf is False:
            try:
                buf = cls()
            except (OSError, OverflowError, ValueError):
                buf = None
            cls._local.buf = buf
        return buf

    def call(self, fn: Callable[..., int], data: bytes, failure: str) -> int:
        """fn(data, len(data), buffer, ANSWER_MAX) once; the answer's length (the
        answer is at the start of ``map`` until the next call of this thread)."""
        n = fn(data, len(data), self.address, ANSWER_MAX)
        if n <= 0:  # no answer: above ANSWER_MAX, or refused outright
            raise DicoreError(failure)
        return n

    def release(self, n: int) -> None:
        """Hands the pages of a large answer back to the system."""
        if n > self.RELEASE_ABOVE:
            self.map.madvise(mmap.MADV_DONTNEED, 0, n)
