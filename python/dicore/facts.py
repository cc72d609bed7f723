"""Facts and readings, packed into the library's big-endian fact layout, and
the upper bound of the compact fact text a fact can compress to."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Sequence, Tuple

from ._checks import is_number

__all__ = ["Reading", "Fact", "FactShape", "unit_code_bound"]

_ABSENT = b"\xff\xff\xff\xff"
# "-" and at most 11 base62 digits: 62**11 exceeds 2**63, the largest magnitude.
NUMBER_TEXT_MAX = 12
TIME_TEXT = 8


def _lp(text: str) -> bytes:
    b = text.encode("utf-8")
    return len(b).to_bytes(4, "big") + b


def _opt(text: Optional[str]) -> bytes:
    return _ABSENT if text is None else _lp(text)


def _len(text: str) -> int:
    return len(text.encode("utf-8"))


def _need_str(value: Any, field: str, optional: bool = False) -> None:
    if not (isinstance(value, str) or (optional and value is None)):
        raise TypeError("%s must be str%s, not %s" % (field, " or None" if optional else "", type(value).__name__))


def _need_number(value: Any, field: str) -> None:
    if not is_number(value):
        raise TypeError("%s must be a float, not %s" % (field, type(value).__name__))


def _b64_len(n: int) -> int:
    """Length of base64url without padding of n bytes."""
    return (4 * n + 2) // 3


@dataclass(frozen=True)
class Reading:
    """One measured value: sensor id, state, value and unit text (e.g. "°C", "1000W", "m/s")."""
    id: str
    s: str
    v: float
    u: str = ""

    def __post_init__(self) -> None:
        _need_str(self.id, "Reading.id")
        _need_str(self.s, "Reading.s")
        _need_number(self.v, "Reading.v")
        _need_str(self.u, "Reading.u")


@dataclass(frozen=True)
class Fact:
    """One sensor fact: device id, state, time, readings and optional trailers.

    ``timestamp`` is in milliseconds since the Unix epoch, or in seconds when
    the compressor's ``ts_to_ms`` flag is set (values below 1e11 are then
    multiplied by 1000).
    """
    id: str
    s: str
    timestamp: float
    readings: Sequence[Reading] = ()
    geohash: Optional[str] = None
    url: Optional[str] = None
    msg: Optional[str] = None

    def __post_init__(self) -> None:
        _need_str(self.id, "Fact.id")
        _need_str(self.s, "Fact.s")
        _need_number(self.timestamp, "Fact.timestamp")
        if isinstance(self.readings, (str, bytes)):
            raise TypeError("Fact.readings must be a sequence of Reading, not %s" % type(self.readings).__name__)
        for i, r in enumerate(self.readings):
            if not isinstance(r, Reading):
                raise TypeError("Fact.readings[%d] must be a Reading, not %s" % (i, type(r).__name__))
        for name in ("geohash", "url", "msg"):
            _need_str(getattr(self, name), "Fact." + name, optional=True)

    def pack(self) -> bytes:
        """The fact's ``FactInput`` bytes."""
        parts = [_lp(self.id), _lp(self.s), struct.pack(">dI", self.timestamp, len(self.readings))]
        for r in self.readings:
            parts += [_lp(r.id), _lp(r.s), struct.pack(">d", r.v), _lp(r.u)]
        parts += [_opt(self.geohash), _opt(self.url), _opt(self.msg)]
        return b"".join(parts)

    def shape(self) -> "FactShape":
        """What this fact shares with the next facts of its device."""
        return FactShape(self.id, self.s, [(r.id, r.s, r.u) for r in self.readings], self.geohash, self.url,
                         self.msg)

    @property
    def template_key(self) -> tuple:
        """The texts that decide the fact's signature: facts of one source with
        equal keys share a template (unequal keys may still share one when the
        state map makes their states equal)."""
        return (self.id, self.s, tuple(r.id for r in self.readings), self.geohash, self.url, self.msg)

    def text_bound(self, max_state: int, max_unit: int) -> int:
        """Upper bound, in bytes, of this fact's compact fact text (see `text_bound`)."""
        return text_bound(self.id, self.s, ((r.id, r.s, r.u) for r in self.readings), self.geohash, self.url,
                          self.msg, max_state, max_unit)


def unit_code_bound(unit: str, max_unit: int) -> int:
    """Upper bound of the unit code of `unit`, with max_unit the longest unit map value.

    The unit is cut at every "/" into k pieces (joined again by k - 1 "/"), and
    each piece p becomes at most 14 + max_unit + len(p) bytes:
    * trimming white space only removes bytes; let E be the trailing digit run
      and R the rest;
    * without a number at the start of R the piece is R standardised (R itself
      or a map value, so at most len(R) + max_unit) followed by E: at most
      len(p) + max_unit;
    * with a number N (at least one byte) and the rest P: the number text
      (at most 12), ",", the symbol (at most 2) and P standardised (at most
      2 + len(P) + max_unit), then E: at most 15 + max_unit + len(P) + len(E),
      and len(P) + len(E) <= len(p) - 1.
    Summing gives k * (14 + max_unit) + len(unit). An empty unit and "unknown"
    give "Z", one byte.
    """
    b = unit.encode("utf-8")
    return (b.count(b"/") + 1) * (14 + max_unit) + len(b)


def text_bound(id: str, s: str, readings: Iterable[Tuple[str, str, str]], geohash: Optional[str],
               url: Optional[str], msg: Optional[str], max_state: int, max_unit: int) -> int:
    """Upper bound, in bytes, of the compact fact text of a fact with these texts.

    max_state and max_unit are the longest values of the compressor's maps.
    Piece by piece of the text:
    * header: id, ".", the state (itself or a map value), ".", 8 time characters, "|";
    * each reading: id, ">", state, ".", unit code (`unit_code_bound`), ":",
      value text (at most 12 characters), "|";
    * geohash: "&", the text, "|"; url: "#", base64url of the url (dropping
      "https://" only shortens it), "|"; msg: "@" and base64url of the text.
    """
    n = _len(id) + 1 + max(_len(s), max_state) + 1 + TIME_TEXT + 1
    for rid, rs, u in readings:
        n += _len(rid) + 1 + max(_len(rs), max_state) + 1 + unit_code_bound(u, max_unit) + 1 + NUMBER_TEXT_MAX + 1
    if geohash is not None:
        n += _len(geohash) + 2
    if url is not None:
        n += _b64_len(_len(url)) + 2
    if msg is not None:
        n += _b64_len(_len(msg)) + 1
    return n


class FactShape:
    """What stays the same from one fact of a device to the next: ids, states,
    units and trailers. Packs a fact, or a whole batch item, from just a time
    and the values with one precompiled struct call.

    ``readings`` are (id, s, u) triples, in the order of the values.
    """

    __slots__ = ("id", "s", "readings", "geohash", "url", "msg", "fact_len", "template_key", "_struct", "_args",
                 "_fact_struct")

    def __init__(self, id: str, s: str, readings: Sequence[Tuple[str, str, str]], geohash: Optional[str] = None,
                 url: Optional[str] = None, msg: Optional[str] = None) -> None:
        _need_str(id, "FactShape id")
        _need_str(s, "FactShape s")
        for name, value in (("geohash", geohash), ("url", url), ("msg", msg)):
            _need_str(value, "FactShape " + name, optional=True)
        self.id, self.s = id, s
        self.readings: Tuple[Tuple[str, str, str], ...] = tuple((rid, rs, u) for rid, rs, u in readings)
        for i, r in enumerate(self.readings):
            for what, text in zip(("id", "s", "u"), r):
                _need_str(text, "FactShape readings[%d] %s" % (i, what))
        self.geohash, self.url, self.msg = geohash, url, msg
        # As Fact.template_key: what decides the signature of this shape's facts.
        self.template_key = (id, s, tuple(r[0] for r in self.readings), geohash, url, msg)
        head = _lp(id) + _lp(s)
        tail = _opt(geohash) + _opt(url) + _opt(msg)
        # The constant byte runs between the doubles: the reading count and the
        # first reading's id and state, then each unit with the next id and
        # state, and the last unit with the trailers.
        consts = []
        prev = len(self.readings).to_bytes(4, "big")
        for rid, rs, u in self.readings:
            consts.append(prev + _lp(rid) + _lp(rs))
            prev = _lp(u)
        consts.append(prev + tail)
        self.fact_len = len(head) + 8 + sum(len(c) for c in consts) + 8 * len(self.readings)
        body = "%dsd" % len(head) + "".join("%dsd" % len(c) for c in consts[:-1]) + "%ds" % len(consts[-1])
        self._struct = struct.Struct(">IBI" + body)
        self._fact_struct = struct.Struct(">" + body)
        # Argument template: aid, flag, length, head, time, then constant/value pairs.
        self._args = [0, 0, self.fact_len, head, 0.0]
        for c in consts[:-1]:
            self._args += [c, 0.0]
        self._args.append(consts[-1])

    def item(self, aid: int, timestamp: float, values: Sequence[float], force_full: bool = False) -> bytes:
        """A batch item (aid, full flag, length, fact) for these values, one per reading."""
        args = self._args.copy()  # a private copy keeps concurrent callers apart
        args[0] = aid
        args[1] = 1 if force_full else 0
        args[4] = timestamp
        args[6::2] = values
        try:
            return self._struct.pack(*args)
        except struct.error:
            raise self._type_error(aid, timestamp, values) from None

    def items(self, aid: int, rows: Sequence[Tuple[float, Sequence[float]]], force_full: bool = False) -> List[bytes]:
        """`item` for each (time, values) row, one argument list for them all."""
        args = self._args.copy()  # private to this call, reused from row to row
        args[0] = aid
        args[1] = 1 if force_full else 0
        pack = self._struct.pack
        out = []
        append = out.append
        try:
            for ts, vals in rows:
                args[4] = ts
                args[6::2] = vals
                append(pack(*args))
        except struct.error:
            # Name the culprit as item does (it raises for this same row).
            self.item(aid, ts, vals, force_full)
            raise
        return out

    def pack(self, timestamp: float, values: Sequence[float]) -> bytes:
        """The ``FactInput`` bytes of the fact with this time and these values."""
        args = self._args.copy()
        args[4] = timestamp
        args[6::2] = values
        try:
            return self._fact_struct.pack(*args[3:])
        except struct.error:
            raise self._type_error(0, timestamp, values) from None

    def _type_error(self, aid: Any, timestamp: Any, values: Sequence[Any]) -> Exception:
        # Only reached after struct refused an argument: name the first culprit.
        if isinstance(aid, bool) or not isinstance(aid, int) or not 0 <= aid <= 0xFFFFFFFF:
            return (TypeError if not isinstance(aid, int) else ValueError)("aid must be 0 to 4294967295, not %r"
                                                                           % (aid,))
        if not is_number(timestamp):
            return TypeError("timestamp must be a float, not %s" % type(timestamp).__name__)
        for (rid, _, _), v in zip(self.readings, values):
            if not is_number(v):
                return TypeError("value of reading %r must be a float, not %s" % (rid, type(v).__name__))
        return TypeError("values do not fit shape %r" % (self,))

    def fact(self, timestamp: float, values: Sequence[float]) -> Fact:
        """The `Fact` with this time and these values."""
        if len(values) != len(self.readings):
            raise ValueError("%d values for %d readings" % (len(values), len(self.readings)))
        return Fact(self.id, self.s, timestamp, tuple(Reading(rid, rs, v, u) for (rid, rs, u), v in
                                                      zip(self.readings, values)), self.geohash, self.url, self.msg)

    def text_bound(self, max_state: int, max_unit: int) -> int:
        """Upper bound, in bytes, of the compact fact text of any fact of this shape."""
        return text_bound(self.id, self.s, self.readings, self.geohash, self.url, self.msg, max_state, max_unit)

    def __repr__(self) -> str:
        return "FactShape(%r, %r, %r, geohash=%r, url=%r, msg=%r)" % (self.id, self.s, list(self.readings),
                                                                      self.geohash, self.url, self.msg)
