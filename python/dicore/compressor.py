"""Compressors: standardisation maps, precision and the seconds flag, under a
handle; and the decomposition of compact fact text."""
from __future__ import annotations

import itertools
import math
import operator
import struct
from typing import Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native
from ._handle import HandleOwner
from ._buffers import OutBuffer, call_repeatable
from ._checks import I64_LIMIT, TIME_LIMIT, as_bytes, check_time, check_value, str_map
from .errors import DicoreError, InputError
from .facts import Fact, FactShape, _lp

__all__ = ["Compressor", "Decomposed", "decompose", "pack_config"]

PRECISION_MAX = 18


def pack_config(units: Mapping[str, str], states: Mapping[str, str], precision: int, ts_to_ms: bool) -> bytes:
    """The ``CompressorConfig`` bytes."""
    parts = [precision.to_bytes(4, "big"), b"\x01" if ts_to_ms else b"\x00", len(units).to_bytes(4, "big")]
    for k, v in units.items():
        parts += [_lp(k), _lp(v)]
    parts.append(len(states).to_bytes(4, "big"))
    for k, v in states.items():
        parts += [_lp(k), _lp(v)]
    return b"".join(parts)


class Compressor(HandleOwner):
    """A compressor in the library: unit and state maps, precision and the
    ``ts_to_ms`` flag, fixed at creation. Freed on `close` or at the end of a
    ``with`` block; using it afterwards raises `DicoreError`.

    Map keys are matched with their ASCII letters folded to lower case; values
    are the standard texts. Facts meant for the receiver's road must be
    compressed with precision 4, the receiver's fixed divisor.

    Compression reads the compressor only, so one compressor may serve many
    threads at once.

    Facts are checked before they are compressed: a reading value that the
    text cannot carry at this precision (NaN, an infinity, or one whose scaled
    value passes the signed 64-bit range) or a time that is NaN, negative or
    from 2**48 ms on raises ValueError naming the field. With
    ``saturate=True`` such facts are compressed as the library does it
    (NaN and infinities as 0, values clamped to the 64-bit range, times
    clamped at 0 and cut to 48 bits).
    """

    _what = "compressor"
    _free = staticmethod(lambda handle: _native.lib.qv_compressor_free_v1(handle))

    def __init__(self, units: Optional[Mapping[str, str]] = None, states: Optional[Mapping[str, str]] = None,
                 precision: int = 4, ts_to_ms: bool = False, *, saturate: bool = False) -> None:
        self._handle = 0
        units, states = str_map(units, "units"), str_map(states, "states")
        if isinstance(precision, bool) or not isinstance(precision, int) or not 0 <= precision <= PRECISION_MAX:
            raise ValueError("precision must be an integer from 0 to %d, not %r" % (PRECISION_MAX, precision))
        config = pack_config(units, states, precision, ts_to_ms)
        handle = _native.lib.qv_compressor_create_v1(config, len(config))
        if not handle:
            raise DicoreError("compressor configuration refused")
        self._handle = handle
        self.precision = precision
        self.ts_to_ms = bool(ts_to_ms)
        self.saturate = bool(saturate)
        self.scale = float(10 ** precision)
        self.units: Mapping[str, str] = units
        self.states: Mapping[str, str] = states
        # The longest standard texts bound how far a map lookup can grow a text.
        self.max_unit = max((len(v.encode("utf-8")) for v in units.values()), default=0)
        self.max_state = max((len(v.encode("utf-8")) for v in states.values()), default=0)

    def compress(self, fact: Union[Fact, bytes]) -> str:
        """The compact fact text of a `Fact` or of packed ``FactInput`` bytes."""
        if isinstance(fact, Fact):
            self.check_fact(fact)
            blob = fact.pack()
        else:
            blob = as_bytes(fact, "fact")
        if not blob:
            raise InputError("empty fact")
        # Compression changes no state, so a repeat with the reported size is harmless.
        return call_repeatable(_native.lib.qv_compress_fact_v1, blob, self.handle,
                               buffer=OutBuffer(512)).decode("utf-8")

    def check_fact(self, fact: Fact) -> None:
        """Raises ValueError for a time or reading value this compressor cannot
        represent (see the class), unless it saturates."""
        if self.saturate:
            return
        check_time(fact.timestamp, self.ts_to_ms, "Fact.timestamp")
        for i, r in enumerate(fact.readings):
            check_value(r.v, self.scale, "Fact.readings[%d].v (reading %r)" % (i, r.id))

    def check_row(self, shape: FactShape, timestamp: float, values: Sequence[float],
                  row: Optional[int] = None) -> None:
        """As `check_fact`, for a time and the values of a shape's readings
        (`row`, when given, is named in the error)."""
        if self.saturate:
            return
        # The common case in one pass; the named checks run only to word an error.
        try:
            t = timestamp * 1000 if self.ts_to_ms and timestamp < 1e11 else timestamp
            ok = 0 <= t < TIME_LIMIT and not isinstance(timestamp, bool)
            scale = self.scale
            for v in values:
                y = v * scale
                ok = ok and -I64_LIMIT <= y < I64_LIMIT and not isinstance(v, bool)
        except TypeError:
            ok = False
        if ok:
            return
        where = "row" if row is None else "row %d" % row
        check_time(timestamp, self.ts_to_ms, where + " timestamp")
        for (rid, _, _), v in zip(shape.readings, values):
            check_value(v, self.scale, "%s value of reading %r" % (where, rid))

    def check_rows(self, shape: FactShape, rows: Sequence[Tuple[float, Sequence[float]]]) -> None:
        """`check_row` for every (time, values) row, the first bad one raising."""
        if self.saturate or self._rows_fit(rows):
            return
        for i, (ts, vals) in enumerate(rows):
            self.check_row(shape, ts, vals, i)

    def _rows_fit(self, rows: Sequence[Tuple[float, Sequence[float]]]) -> bool:
        # The common case of plain ints and floats in whole-batch passes that run
        # in C: the extremes decide the ranges, since scaling is monotonic, and a
        # sum that is not finite gives a NaN away. Anything else (bools, other
        # number types, a failed extreme) leaves the decision to check_row.
        try:
            times = list(map(_first, rows))
            flat = list(itertools.chain.from_iterable(map(_second, rows)))
            kinds = set(map(type, times))
            kinds.update(map(type, flat))
            if not kinds <= _PLAIN or not times:
                return False
            # With ts_to_ms a time below 1e11 is scaled to below 1e14, still under
            # TIME_LIMIT: the unscaled extremes decide either way.
            if not (min(times) >= 0 and max(times) < TIME_LIMIT and math.isfinite(sum(times))):
                return False
            return not flat or (min(flat) * self.scale >= -I64_LIMIT and max(flat) * self.scale < I64_LIMIT
                                and math.isfinite(sum(flat)))
        except (TypeError, ValueError, OverflowError):
            return False

    def text_length(self, fact: bytes) -> int:
        """The exact length of the compact text of packed fact bytes, 0 when they
        are not a valid fact. Asks the library with no buffer, which is safe
        because compression changes no state."""
        n = _native.lib.qv_compress_fact_v1(self.handle, fact, len(fact), None, 0) if fact else 0
        return -n if n < 0 else 0

    def text_bound(self, fact: Union[Fact, FactShape]) -> int:
        """Upper bound, in bytes, of the compact text of a fact, or of every fact of a shape."""
        return fact.text_bound(self.max_state, self.max_unit)


    def __repr__(self) -> str:
        return "Compressor(handle=%d, precision=%d, ts_to_ms=%s, saturate=%s, %d units, %d states)" % (
            self._handle, self.precision, self.ts_to_ms, self.saturate, len(self.units), len(self.states))


_first, _second = operator.itemgetter(0), operator.itemgetter(1)
_PLAIN = frozenset((int, float))
assert TIME_LIMIT >= 1e14  # what _rows_fit relies on for ts_to_ms


class Decomposed(NamedTuple):
    """A compact fact text cut for fusion: the time text, the signature (time
    replaced by "{TS}", each value by the byte 0x01) and the values in order."""
    ts: str
    sig: str
    vals: Tuple[str, ...]


def decompose(text: Union[str, bytes]) -> Decomposed:
    """Cuts a compact fact text (optionally prefixed by "aid;") into time, signature and values."""
    data = text.encode("utf-8") if isinstance(text, str) else as_bytes(text, "text")
    if not data:
        raise InputError("nothing to decompose")
    # Decomposition changes no state, so a repeat with the reported size is harmless.
    out = call_repeatable(_native.lib.qv_auto_decompose_input, data, buffer=OutBuffer(2 * len(data) + 64))
    ts_len, sig_len, count = struct.unpack_from(">III", out)
    pos = 12
    ts = out[pos:pos + ts_len].decode("utf-8")
    pos += ts_len
    sig = out[pos:pos + sig_len].decode("utf-8")
    pos += sig_len
    vals = []
    for _ in range(count):
        (n,) = struct.unpack_from(">I", out, pos)
        vals.append(out[pos + 4:pos + 4 + n].decode("utf-8"))
        pos += 4 + n
    return Decomposed(ts, sig, tuple(vals))
