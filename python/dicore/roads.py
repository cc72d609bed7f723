"""The sender's, receiver's and batch roads over named fusion contexts.

Contexts are named by ``ctx_id`` (0 and 1 name the same one) and live in the
library for as long as they are used at least once an hour. All road objects
of this process that name the same context share one lock, so their calls on
that context never interleave; this is what makes the receiver's repeat of a
too-large answer safe (see `Receiver.receive_json`).
"""
from __future__ import annotations

import binascii
import json
import operator
import os
import struct
import threading
import time
from json.encoder import encode_basestring  # the C-accelerated JSON string quoting, without ASCII escaping
from typing import Callable, Dict, Hashable, Iterable, List, Optional, Sequence, Tuple, Union

from . import _native
from ._buffers import ANSWER_MAX, OutBuffer, call_bounded, call_repeatable
from ._checks import as_bytes, uint_arg as _uint
from .compressor import Compressor, decompose
from .errors import DicoreError
from .facts import Fact, FactShape

__all__ = ["Sender", "Receiver", "Batch", "Refresh", "source_id", "split_batch_answer"]

PathLike = Union[str, "os.PathLike[str]"]
BatchItem = Tuple[int, Union[Fact, bytes], bool]

# A packet is 16 bytes around its body (one route entry). The body is either the
# whole raw input or a differential body: a mask of at most 16 bytes (templates
# of more than 128 values always travel whole) and, per changed value, a length
# byte and the value. Every value is cut from the fact text after a separator
# of its own (">" or ":"), so the values with their length bytes take at most
# the raw input's length. Hence packet <= raw input + 32.
PACKET_SLACK = 32
# A batch entry: 4 length bytes and a packet whose raw input is the aid in
# decimal (at most 10 digits), ";" and the compact text.
ENTRY_OVERHEAD = 4 + PACKET_SLACK + 11
# Each library call of a batch is kept below this bound of its answer, so no
# answer can pass the library's 2 GiB limit and buffers stay modest.
BATCH_ANSWER_LIMIT = 1 << 26
_ITEM_HEAD = struct.Struct(">IBI")  # aid, full flag, fact length
U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF

# The White_Space characters, which the library trims around a source-id prefix
# (str.strip would also drop U+001C to U+001F).
_WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
                "\u200a\u2028\u2029\u202f\u205f\u3000")

_locks_guard = threading.Lock()
_ctx_locks: Dict[int, threading.Lock] = {}


def _context_lock(ctx_id: int) -> threading.Lock:
    key = ctx_id or 1  # the library stores context 0 under 1
    with _locks_guard:
        return _ctx_locks.setdefault(key, threading.Lock())


def source_id(raw_input: str) -> int:
    """The source id that the sender's road takes from a raw input's "aid;" prefix (0 without one)."""
    head, sep, _ = raw_input.partition(";")
    if not sep:
        return 0
    digits = head.strip(_WHITE_SPACE)
    if digits.startswith("+"):
        digits = digits[1:]
    if not digits or not digits.isascii() or not digits.isdigit():
        return 0
    v = int(digits)
    return v if v <= U32_MAX else 0


class Refresh:
    """Which facts a sender forces into full packets.

    The protocol has no sequence number: a receiver that missed a differential
    packet keeps a stale value and rebuilds wrong facts until that value
    changes again, and one that missed a template's full packet refuses the
    packets of that template. A full packet re-teaches one template with all
    its values, so the count runs per source and template: the first fact of
    each (source, template) this sender sees is forced full, then every
    ``every``-th fact of it, and any fact that comes ``seconds`` or more
    (by ``clock``) after its last forced one. Either rule may be None.
    A receiver is then repaired within N facts or T seconds of each template.
    """

    def __init__(self, every: Optional[int] = None, seconds: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        if every is not None and (isinstance(every, bool) or operator.index(every) < 1):
            raise ValueError("refresh_every must be at least 1, not %r" % (every,))
        if seconds is not None and not seconds > 0:
            raise ValueError("refresh_seconds must be positive, not %r" % (seconds,))
        self.every, self.seconds, self.clock = every, seconds, clock
        self._count: Dict[Hashable, int] = {}
        self._last: Dict[Hashable, float] = {}

    @property
    def enabled(self) -> bool:
        return self.every is not None or self.seconds is not None

    def now(self) -> Optional[float]:
        """The clock's time when a time rule is set (read once per call), else None."""
        return self.clock() if self.seconds is not None else None

    def due(self, key: Hashable, now: Optional[float] = None) -> bool:
        """Whether this fact of `key` (source and template) is forced full; counts it either way."""
        n = self._count.get(key)
        due = n is None or (self.every is not None and n + 1 >= self.every)
        if self.seconds is not None:
            if now is None:
                now = self.clock()
            due = due or now - self._last[key] >= self.seconds
        if due:
            self._count[key] = 0
            if self.seconds is not None:
                self._last[key] = now
        else:
            self._count[key] = n + 1
        return due


def _refresh(every: Optional[int], seconds: Optional[float], clock: Callable[[], float]) -> Optional[Refresh]:
    r = Refresh(every, seconds, clock)
    return r if r.enabled else None


def _root_json(registry_root: Optional[PathLike]) -> str:
    return "" if registry_root is None else ',"registry_root":' + json.dumps(os.fspath(registry_root))


class Sender:
    """The sender's road: a compact fact text in, a wire packet out.

    ``refresh_every`` / ``refresh_seconds`` force full packets per source and
    template (see `Refresh`; the template is found by decomposing the text,
    one more library call per fact); both are off by default. Calls of one
    object, and of all road objects naming the same context, are serialised.
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 refresh_every: Optional[int] = None, refresh_seconds: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self._refresh = _refresh(refresh_every, refresh_seconds, clock)
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(4096)
        self._head = '{"ctx_id":%d,"raw_input":' % self.ctx_id
        self._tail = _root_json(registry_root) + "}"

    def send(self, raw_input: str, src_aid: Optional[int] = None, full: bool = False) -> bytes:
        """The packet for `raw_input` ("aid;" and a compact fact text).

        `src_aid`, when given, is the source id instead of the prefix; `full`
        forces a full packet. The call changes the context (templates learnt,
        values stored), so it is made once, with room for the proven bound of
        request length + 32 bytes (see PACKET_SLACK; the error texts are at
        most 33 bytes, and a request is never empty).
        """
        if not isinstance(raw_input, str):
            raise TypeError("raw_input must be str, not %s" % type(raw_input).__name__)
        if self._refresh is not None and self._refresh_due(raw_input, src_aid):
            full = True
        req = self._head + encode_basestring(raw_input)
        if full:
            req += ',"strategy":"full"'
        if src_aid is not None:
            req += ',"src_aid":%d' % _uint(src_aid, U32_MAX, "src_aid")
        data = (req + self._tail).encode("utf-8")
        with self._lock:
            out = call_bounded(_native.lib.qv_fusion_run_json_v1, data, len(data) + PACKET_SLACK, buffer=self._buf,
                               failure="no packet: the template id passed 255 or the time text is not 8 "
                                       "base64url characters")
        if out[0] == 0x7B:  # "{": an error text; a packet starts with its command byte 63, 127 or 170
            raise DicoreError("fact refused", out.decode("utf-8"))
        return out

    def _refresh_due(self, raw_input: str, src_aid: Optional[int]) -> bool:
        # The template is the signature of the text; decomposition changes no state.
        try:
            sig = decompose(raw_input).sig
        except DicoreError:
            return False  # the run itself answers with the refusal
        return self._refresh.due((source_id(raw_input) if src_aid is None else src_aid, sig))

    def send_fact(self, compressor: Compressor, fact: Fact, aid: int, full: bool = False) -> bytes:
        """Compresses `fact` and sends it as source `aid`."""
        return self.send("%d;%s" % (_uint(aid, U32_MAX, "aid"), compressor.compress(fact)), aid, full)


class Receiver:
    """The receiver's road: a wire packet in, the fact as JSON (or a dict) out."""

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, initial_buffer: int = 1 << 16) -> None:
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(initial_buffer)
        self._head = b'{"ctx_id":%d,"packet_b64":"' % self.ctx_id
        self._tail = ('"' + _root_json(registry_root) + "}").encode("utf-8")

    def receive_json(self, packet: bytes) -> bytes:
        """The library's JSON answer for a packet: the fact's members and
        "__packet_meta__", keys in byte order. Raises `DicoreError` for refused
        packets (bad length, packet check, unknown command, unknown template).

        The answer can rebuild a stored template, so no bound follows from the
        packet alone. When it does not fit, the call is repeated with the
        reported size, which gives the same answer and leaves the same state:
        a full packet stores the same template, values and next id again and
        its answer comes from its own body; a differential packet writes the
        same values into the same places again; a heartbeat changes nothing.
        The context's lock keeps other calls of this process on the same
        context from changing the template in between. (Calls made outside
        this package on the same context are not covered.) The buffer keeps
        its largest size, so repeats are rare.
        """
        data = self._head + binascii.b2a_base64(as_bytes(packet, "packet"), newline=False) + self._tail
        with self._lock:
            out = call_repeatable(_native.lib.qv_fusion_decompress_json_v1, data, buffer=self._buf,
                                  failure="decompress failed")
        if out.startswith(b'{"error":'):
            raise DicoreError("packet refused", out.decode("utf-8"))
        # A failed packet check answers the header and an "error" member; the
        # header object holds no braces, so its end is the first "}".
        end = out.find(b"}")
        if out[end + 1:end + 10] == b',"error":':
            raise DicoreError("packet refused", out.decode("utf-8"))
        return out

    def receive(self, packet: bytes) -> dict:
        """The fact of a packet as a dict ("id", "s", "t_raw", "s1_id", ..., "__packet_meta__")."""
        return json.loads(self.receive_json(packet))


class Batch:
    """The batch road: many facts compressed, fused and packed per call.

    Answers are sized from proven bounds (the text bounds of `Fact` and
    `FactShape`, the exact compressed length of packed facts, and ENTRY_OVERHEAD
    per item), never by repeating the call, and a long batch is split into
    calls whose answers stay below BATCH_ANSWER_LIMIT. ``refresh_every`` /
    ``refresh_seconds`` force full packets per source and template (see
    `Refresh`); both are off by default.
    """

    def __init__(self, compressor: Compressor, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 refresh_every: Optional[int] = None, refresh_seconds: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        if not isinstance(compressor, Compressor):
            raise TypeError("compressor must be a Compressor, not %s" % type(compressor).__name__)
        self.compressor = compressor
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self._root = b"" if registry_root is None else os.fsencode(registry_root)
        self._refresh = _refresh(refresh_every, refresh_seconds, clock)
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(1 << 16)

    def run(self, items: Iterable[BatchItem]) -> List[Optional[bytes]]:
        """Packets for (aid, fact, force_full) items, None for an item that gave
        none. A fact is a `Fact` or packed ``FactInput`` bytes."""
        c = self.compressor
        refresh = self._refresh
        now = refresh.now() if refresh is not None else None
        blobs: List[bytes] = []
        bounds: List[int] = []
        head = _ITEM_HEAD.pack
        for aid, fact, force_full in items:
            aid = _uint(aid, U32_MAX, "aid")
            if isinstance(fact, Fact):
                c.check_fact(fact)
                blob = fact.pack()
                text = fact.text_bound(c.max_state, c.max_unit)
                if refresh is not None and refresh.due((aid, fact.template_key), now):
                    force_full = True
            else:
                # Compression changes no state, so its exact length may be asked first.
                blob = as_bytes(fact, "fact")
                text = c.text_length(blob)
                if refresh is not None and text and refresh.due((aid, decompose(c.compress(blob)).sig), now):
                    force_full = True
            blobs.append(head(aid, 1 if force_full else 0, len(blob)) + blob)
            bounds.append(ENTRY_OVERHEAD + text)
        return self._run_chunks(blobs, bounds)

    def run_shaped(self, shape: FactShape, aid: int, rows: Iterable[Tuple[float, Sequence[float]]],
                   force_full: bool = False) -> List[Optional[bytes]]:
        """Fast path for one device: (time, values) rows of one shape and source."""
        aid = _uint(aid, U32_MAX, "aid")
        item = shape.item
        refresh = self._refresh
        rows = list(rows)
        check = self.compressor.check_row
        for i, (ts, vals) in enumerate(rows):
            check(shape, ts, vals, i)
        if refresh is None:
            blobs = [item(aid, ts, vals, force_full) for ts, vals in rows]
        else:
            now, key = refresh.now(), (aid, shape.template_key)
            blobs = [item(aid, ts, vals, refresh.due(key, now) or force_full) for ts, vals in rows]
        return self._run_packed(blobs, self.compressor.text_bound(shape))

    def run_rows(self, rows: Iterable[Tuple[FactShape, int, float, Sequence[float]]]) -> List[Optional[bytes]]:
        """Fast path for many devices: (shape, aid, time, values) rows."""
        refresh = self._refresh
        now = refresh.now() if refresh is not None else None
        blobs: List[bytes] = []
        append = blobs.append
        shapes = set()
        add = shapes.add
        check = self.compressor.check_row
        for i, (shape, aid, ts, vals) in enumerate(rows):
            check(shape, ts, vals, i)
            add(shape)
            full = refresh is not None and refresh.due((aid, shape.template_key), now)
            append(shape.item(aid, ts, vals, full))
        c = self.compressor
        return self._run_packed(blobs, max((c.text_bound(s) for s in shapes), default=0))

    def _run_packed(self, items: List[bytes], text_bound: int) -> List[Optional[bytes]]:
        # Every item's compact text is at most text_bound bytes.
        per_item = ENTRY_OVERHEAD + text_bound
        step = max(1, (BATCH_ANSWER_LIMIT - 4) // per_item)
        out: List[Optional[bytes]] = []
        for i in range(0, len(items), step):
            chunk = items[i:i + step]
            out += self._call(chunk, 4 + len(chunk) * per_item)
        return out

    def _run_chunks(self, blobs: List[bytes], bounds: List[int]) -> List[Optional[bytes]]:
        out: List[Optional[bytes]] = []
        start, bound = 0, 4
        for i, b in enumerate(bounds):
            if bound + b > BATCH_ANSWER_LIMIT and i > start:
                out += self._call(blobs[start:i], bound)
                start, bound = i, 4
            bound += b
        if start < len(blobs) or not out:
            out += self._call(blobs[start:], bound)
        return out

    def _call(self, blobs: Sequence[bytes], bound: int) -> List[Optional[bytes]]:
        if not blobs:
            return []
        header = struct.pack(">QQII", self.compressor.handle, self.ctx_id, len(blobs), len(self._root))
        data = header + self._root + b"".join(blobs)
        with self._lock:
            answer = call_bounded(_native.lib.qv_pipeline_batch_v1, data, min(bound, ANSWER_MAX), buffer=self._buf,
                                  failure="batch refused (compressor not registered)")
        return split_batch_answer(answer, len(blobs))


def split_batch_answer(answer: bytes, count: Optional[int] = None) -> List[Optional[bytes]]:
    """The packets of a batch answer, None for each empty entry; items that the
    library never reached (a truncated request) are None too."""
    (n_items,) = struct.unpack_from(">I", answer)
    if count is not None and n_items != count:
        raise DicoreError("batch answer counts %d items, not %d" % (n_items, count))
    out: List[Optional[bytes]] = []
    append = out.append
    pos, end = 4, len(answer)
    while pos < end:
        n = int.from_bytes(answer[pos:pos + 4], "big")
        pos += 4
        append(answer[pos:pos + n] if n else None)
        pos += n
    if pos != end:
        raise DicoreError("batch answer ends inside an entry")
    if len(out) < n_items:
        out += [None] * (n_items - len(out))
    return out
