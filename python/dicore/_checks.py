"""Argument checks shared by the package: types named after the argument, and
the reading values and times that compressed text can represent."""
from __future__ import annotations

import math
import operator
from typing import Any, Iterable, Mapping, Optional, Sequence

__all__ = ["as_bytes", "uint_arg", "str_map", "check_value", "check_time", "I64_LIMIT", "TIME_LIMIT"]

# A value travels as round(value * 10**precision) in a signed 64-bit integer
# and the library saturates anything beyond; a time travels in 48 bits of
# milliseconds and the library keeps only the low 48 bits.
I64_LIMIT = 9223372036854775808.0
TIME_LIMIT = float(1 << 48)


def _type(value: Any) -> str:
    return type(value).__name__


def as_bytes(value: Any, name: str) -> bytes:
    """Bytes of a bytes-like argument; a str is refused (its encoding would be a guess)."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError("%s must be bytes-like, not %s" % (name, _type(value)))


def uint_arg(value: Any, top: int, what: str) -> int:
    """An integer argument from 0 to top: TypeError for a non-integer, ValueError out of range."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an int, not %s" % (what, _type(value)))
    v = operator.index(value)
    if not 0 <= v <= top:
        raise ValueError("%s must be 0 to %d, not %d" % (what, top, v))
    return v


def str_map(value: Optional[Mapping[str, str]], name: str) -> dict:
    """A copy of a str-to-str mapping, each member checked."""
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError("%s must be a mapping of str to str, not %s" % (name, _type(value)))
    for k, v in value.items():
        if not isinstance(k, str):
            raise TypeError("%s keys must be str, not %s (%r)" % (name, _type(k), k))
        if not isinstance(v, str):
            raise TypeError("%s[%r] must be str, not %s" % (name, k, _type(v)))
    return dict(value)


def is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_value(value: Any, scale: float, field: str) -> None:
    """Refuses a reading value that the text cannot carry at this scale (NaN,
    infinities, and |value * scale| from 2**63 on, where the library saturates)."""
    if not is_number(value):
        raise TypeError("%s must be a float, not %s" % (field, _type(value)))
    y = value * scale
    if not -I64_LIMIT <= y < I64_LIMIT:  # NaN fails every comparison
        raise ValueError("%s = %r cannot be represented at precision %d (NaN, infinite or beyond +-%.4g); "
                         "pass saturate=True to the Compressor to accept the library's substitute"
                         % (field, value, round(math.log10(scale)), I64_LIMIT / scale))


def check_time(value: Any, ts_to_ms: bool, field: str) -> None:
    """Refuses a time the packet cannot carry: NaN, negative, or 2**48 ms and later."""
    if not is_number(value):
        raise TypeError("%s must be a float, not %s" % (field, _type(value)))
    t = value * 1000 if ts_to_ms and value < 1e11 else value
    if not 0 <= t < TIME_LIMIT:
        raise ValueError("%s = %r is not a time from 0 to 2**48 ms (NaN, negative or too late); "
                         "pass saturate=True to the Compressor to accept the library's substitute"
                         % (field, value))


def check_row(values: Sequence[Any], names: Iterable[str], scale: float, where: str) -> None:
    """check_value for every value of a row, naming the reading."""
    for v, n in zip(values, names):
        check_value(v, scale, "%s reading %r" % (where, n))
