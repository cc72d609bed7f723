"""Facts and readings, packed into the library's big-endian fact layout."""
import math
import struct
from dataclasses import dataclass, field
from typing import Optional, Sequence, Tuple

_ABSENT = b"\xff\xff\xff\xff"


def _lp(text: str) -> bytes:
    b = text.encode("utf-8")
    return len(b).to_bytes(4, "big") + b


def _opt(text: Optional[str]) -> bytes:
    return _ABSENT if text is None else _lp(text)


@dataclass(frozen=True)
class Reading:
    """One measured value: sensor id, state, value and unit text (e.g. '°C', '1000W')."""
    id: str
    s: str
    v: float
    u: str = ""


@dataclass
class Fact:
    """One sensor fact: device id, state, time (ms, or s with ts_to_ms), readings and trailers."""
    id: str
    s: str
    timestamp: float
    readings: Sequence[Reading] = field(default_factory=tuple)
    geohash: Optional[str] = None
    url: Optional[str] = None
    msg: Optional[str] = None

    def pack(self) -> bytes:
        parts = [_lp(self.id), _lp(self.s), struct.pack(">dI", self.timestamp, len(self.readings))]
        for r in self.readings:
            parts += [_lp(r.id), _lp(r.s), struct.pack(">d", r.v), _lp(r.u)]
        parts += [_opt(self.geohash), _opt(self.url), _opt(self.msg)]
        return b"".join(parts)

    def shape(self) -> "FactShape":
        return FactShape(self.id, self.s, [(r.id, r.s, r.u) for r in self.readings], self.geohash, self.url,
                         self.msg)


def _b64_len(n: int) -> int:
    return 4 * math.ceil(n / 3)


def _unit_bound(unit: bytes, max_unit: int) -> int:
    # A piece is either its standardised text and digit run, or a number of at
    # most 12 characters, ",", a symbol of at most 2, the rest standardised and the digit run.
    if unit in (b"", b"unknown"):
        return 1
    pieces = unit.split(b"/")
    return sum(13 + max(2 + len(p), max_unit) + len(p) for p in pieces) + len(pieces) - 1


class FactShape:
    """What stays the same from one fact of a device to the next: ids, states,
    units and trailers. Packs a batch item from just a time and the values,
    with one precompiled struct call."""

    def __init__(self, id: str, s: str, readings: Sequence[Tuple[str, str, str]], geohash=None, url=None,
                 msg=None):
        self.id, self.s, self.readings = id, s, list(readings)
        self.geohash, self.url, self.msg = geohash, url, msg
        head = _lp(id) + _lp(s)
        count = len(self.readings).to_bytes(4, "big")
        tail = _opt(geohash) + _opt(url) + _opt(msg)
        consts = []
        prev = count
        for rid, rs, u in self.readings:
            consts.append(prev + _lp(rid) + _lp(rs))
            prev = _lp(u)
        consts.append(prev + tail)
        fact_len = len(head) + 8 + sum(len(c) for c in consts) + 8 * len(self.readings)
        self.fact_len = fact_len
        fmt = ">IBI%dsd" % len(head) + "".join("%dsd" % len(c) for c in consts[:-1]) + "%ds" % len(consts[-1])
        self._struct = struct.Struct(fmt)
        # Argument template: aid, flag, length, head, time, then constant/value pairs.
        self._args = [0, 0, fact_len, head, 0.0]
        for c in consts[:-1]:
            self._args += [c, 0.0]
        self._args.append(consts[-1])
        self._nvals = len(self.readings)

    def item(self, aid: int, timestamp: float, values: Sequence[float], force_full: bool = False) -> bytes:
        """A batch item (aid, full flag, length, fact) for these values."""
        args = self._args
        args[0] = aid
        args[1] = 1 if force_full else 0
        args[4] = timestamp
        args[6::2] = values
        return self._struct.pack(*args)

    def fact(self, timestamp: float, values: Sequence[float]) -> Fact:
        return Fact(self.id, self.s, timestamp, tuple(Reading(rid, rs, v, u) for (rid, rs, u), v in
                                                      zip(self.readings, values)), self.geohash, self.url, self.msg)

    def text_bound(self, max_state: int, max_unit: int) -> int:
        """Upper bound, in bytes, of the compact fact text of any fact of this shape."""
        enc = lambda t: len(t.encode("utf-8"))  # noqa: E731
        n = enc(self.id) + 2 + max(enc(self.s), max_state) + 9
        for rid, rs, u in self.readings:
            n += enc(rid) + 1 + max(enc(rs), max_state) + 1 + _unit_bound(u.encode("utf-8"), max_unit) + 1 + 12 + 1
        if self.geohash is not None:
            n += enc(self.geohash) + 2
        if self.url is not None:
            n += _b64_len(enc(self.url)) + 2
        if self.msg is not None:
            n += _b64_len(enc(self.msg)) + 1
        return n
