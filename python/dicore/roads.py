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
import mmap
import operator
import os
import struct
import threading
import time
from json.encoder import encode_basestring  # the C-accelerated JSON string quoting, without ASCII escaping
from typing import Callable, Dict, Hashable, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _native
from ._buffers import ANSWER_MAX, OutBuffer, ReservedBuffer, call_bounded, call_repeatable
from ._checks import as_bytes, uint_arg as _uint
from .compressor import Compressor, decompose
from .errors import DicoreError, StaleFact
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
_BATCH_FACT_CHECK = 1  # flag bit of qv_pipeline_batch_flags_v1
_FACT_CHECK_JSON = ',"fact_check":true'
_STALE_TAIL = b',"error":"fact_check_failed"}'
CMD_FULL = 63
_RECEIVE_HEAD = struct.Struct(">QIII")  # ctx_id, flags, packet count, root length
_RECEIVE_FACT_CHECK = 1  # flag bit of qv_pipeline_receive_batch_v1
_LEN = struct.Struct(">I")
# Packets per batch receiver call: the answers of a chunk stay a few MiB.
RECEIVE_CHUNK = 4096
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


_NO_PACKET = "no packet"
_BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def _time_text_ok(ts: str) -> bool:
    """Whether a time text can go into a packet: unpadded base64url (with
    zero bits after the last byte) of at least 6 bytes, as the library asks."""
    rest = len(ts) % 4
    if rest == 1 or len(ts) * 3 // 4 < 6 or any(c not in _BASE64URL for c in ts):
        return False
    last = _BASE64URL.index(ts[-1])
    return not ((rest == 2 and last & 0x0F) or (rest == 3 and last & 0x03))


def _no_packet_cause(raw_input: str, request_len: int) -> str:
    """Why the sender's road gave no packet for a decomposable fact. Every fact
    with a usable time text gets one (template ids are recycled, and changes a
    differential packet cannot carry go out whole), so the time text is the
    cause unless the packet would pass the largest answer."""
    ts = decompose(raw_input).ts
    if not _time_text_ok(ts):
        return "no packet: the time text %r is not unpadded base64url of at least 6 bytes" % (ts,)
    if request_len + PACKET_SLACK > ANSWER_MAX:
        return "no packet: the packet would be longer than the largest answer (%d bytes)" % ANSWER_MAX
    return "no packet: the library gave no reason"


def _root_json(registry_root: Optional[PathLike]) -> str:
    return "" if registry_root is None else ',"registry_root":' + json.dumps(os.fspath(registry_root))


class Sender:
    """The sender's road: a compact fact text in, a wire packet out.

    ``refresh_every`` / ``refresh_seconds`` force full packets per source and
    template (see `Refresh`; the template is found by decomposing the text,
    one more library call per fact); both are off by default. Calls of one
    object, and of all road objects naming the same context, are serialised.

    With ``fact_check`` (the default) every packet carries the fact check, so
    a `Receiver` with its check on refuses a fact it would rebuild wrong
    (`StaleFact`) instead of delivering it; turn it off only for receivers
    that are not told to verify (the packets are then exactly the plain ones).
    `refresh` repairs a template that a receiver reported stale.
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 refresh_every: Optional[int] = None, refresh_seconds: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic, fact_check: bool = True) -> None:
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self.fact_check = bool(fact_check)
        self._refresh = _refresh(refresh_every, refresh_seconds, clock)
        self._pending: set = set()
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(4096)
        self._head = '{"ctx_id":%d,"raw_input":' % self.ctx_id
        self._tail = (_FACT_CHECK_JSON if self.fact_check else "") + _root_json(registry_root) + "}"

    def refresh(self, aid: int, tid: int) -> None:
        """Sends the next fact of template `tid` of source `aid` as a full
        packet, which re-teaches a receiver that refused the template's facts
        (`StaleFact`) or does not know it."""
        self._pending.add((_uint(aid, U32_MAX, "aid"), _uint(tid, 255, "tid")))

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
        out = self._run(raw_input, src_aid, full)
        if self._pending:
            key = (int.from_bytes(out[2:6], "big"), out[6])
            if key in self._pending:
                self._pending.discard(key)
                if out[0] != CMD_FULL:
                    # The packet just made is not sent: the same fact again,
                    # forced full, carries all the values it stored.
                    out = self._run(raw_input, src_aid, True)
        return out

    def _run(self, raw_input: str, src_aid: Optional[int], full: bool) -> bytes:
        req = self._head + encode_basestring(raw_input)
        if full:
            req += ',"strategy":"full"'
        if src_aid is not None:
            req += ',"src_aid":%d' % _uint(src_aid, U32_MAX, "src_aid")
        data = (req + self._tail).encode("utf-8")
        with self._lock:
            try:
                out = call_bounded(_native.lib.qv_fusion_run_json_v1, data, len(data) + PACKET_SLACK,
                                   buffer=self._buf, failure=_NO_PACKET)
            except DicoreError as e:
                if e.text is None and str(e) == _NO_PACKET:
                    raise DicoreError(_no_packet_cause(raw_input, len(data))) from None
                raise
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
    """The receiver's road: a wire packet in, the fact as JSON (or a dict) out.

    With ``fact_check`` (the default) every fact is verified against the
    check its packet carries and a fact that does not match raises
    `StaleFact` instead of being delivered wrong. Turn it off for senders that
    do not write the check (their heartbeats and differentials would all be
    refused).
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, initial_buffer: int = 1 << 16,
                 *, fact_check: bool = True) -> None:
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self.fact_check = bool(fact_check)
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(initial_buffer)
        self._head = b'{"ctx_id":%d,"packet_b64":"' % self.ctx_id
        self._tail = ('"' + (_FACT_CHECK_JSON if self.fact_check else "") + _root_json(registry_root) +
                      "}").encode("utf-8")
        # The batch receiver takes the root as UTF-8 bytes, as the JSON request carries it.
        self._root_bytes = b"" if registry_root is None else os.fspath(registry_root).encode("utf-8")

    def receive_json(self, packet: bytes) -> bytes:
        """The library's JSON answer for a packet: the fact's members and
        "__packet_meta__", keys in byte order. Raises `DicoreError` for refused
        packets (bad length, packet check, unknown command, unknown template)
        and its subclass `StaleFact` for a fact whose check did not match.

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
        refused = _refusal(out)
        if refused is not None:
            raise refused
        return out

    def receive(self, packet: bytes) -> dict:
        """The fact of a packet as a dict ("id", "s", "t_raw", "s1_id", ..., "__packet_meta__")."""
        return json.loads(self.receive_json(packet))

    def receive_many_json(self, packets: Sequence[bytes]) -> List[bytes]:
        """The library's answer for each packet, in order, through the batch
        receiver (one library call per RECEIVE_CHUNK packets): exactly what
        `receive_json` gets from the library, refusals included (an error text,
        or the header with an "error" member when the packet check failed),
        and b"" where the library gave no answer. Nothing is raised for a
        refused packet, so the answers can be forwarded as they are.

        The batch changes the context (templates learnt, values applied), so
        it is made once; its answer cannot be bounded from the packets (a
        differential packet rebuilds a stored template), so it is written into
        address space reserved for the largest answer the library gives
        (`ReservedBuffer`). Where the system refuses that reservation, the
        packets go one by one through the decompress road instead.
        """
        out: List[bytes] = []
        for answers in self._receive_chunks(packets):
            out += answers
        return out

    def receive_many(self, packets: Sequence[bytes]) -> List[Union[dict, DicoreError]]:
        """The fact of each packet as a dict, in order; a refused packet gives a
        `DicoreError` instance in its place (returned, not raised): a
        `StaleFact` for a fact whose check did not match, else one whose
        ``text`` is the library's answer (None where it gave none). Faster than
        `receive` per packet: one library call per chunk and one JSON parse
        of all its answers."""
        out: List[Union[dict, DicoreError]] = []
        loads = json.loads
        for answers in self._receive_chunks(packets):
            # One parse per chunk: all its answers as one JSON array, a 0 for each missing one.
            objs = loads(b"[" + b",".join([a or b"0" for a in answers]) + b"]")
            for i, obj in enumerate(objs):
                if obj == 0:
                    objs[i] = DicoreError("decompress failed")
                elif "error" in obj:
                    objs[i] = _refusal(answers[i])
            out += objs
        return out

    def _receive_chunks(self, packets: Sequence[bytes]) -> Iterator[List[bytes]]:
        """The answers of the packets, RECEIVE_CHUNK packets per library call."""
        buf = ReservedBuffer.get()
        if buf is None:
            for i in range(0, len(packets), RECEIVE_CHUNK):
                yield [self._receive_one(p) for p in packets[i:i + RECEIVE_CHUNK]]
            return
        for i in range(0, len(packets), RECEIVE_CHUNK):
            chunk = packets[i:i + RECEIVE_CHUNK]
            data = self._batch_head(len(chunk)) + b"".join([b for p in chunk for b in (_LEN.pack(len(p)), p)])
            with self._lock:
                n = buf.call(_native.lib.qv_pipeline_receive_batch_v1, data, "batch receiver refused the request")
                answers = _split_receive_answer(buf.map, n, len(chunk))
            buf.release(n)
            yield answers

    def _batch_head(self, count: int) -> bytes:
        root = self._root_bytes
        flags = _RECEIVE_FACT_CHECK if self.fact_check else 0
        return _RECEIVE_HEAD.pack(self.ctx_id, flags, count, len(root)) + root

    def _receive_one(self, packet: bytes) -> bytes:
        # The decompress road with its repeat rule (see receive_json), refusals kept as answers.
        data = self._head + binascii.b2a_base64(packet, newline=False) + self._tail
        with self._lock:
            fn = _native.lib.qv_fusion_decompress_json_v1
            n = fn(data, len(data), self._buf.buf, self._buf.size)
            if n < 0:
                n = fn(data, len(data), self._buf.ensure(-n), self._buf.size)
            return self._buf.take(n) if n > 0 else b""


def _refusal(out: bytes) -> Optional[DicoreError]:
    """The error a refused answer stands for (`StaleFact` for a failed fact
    check), or None for a delivered fact."""
    if out.startswith(b'{"error":'):
        return DicoreError("packet refused", out.decode("utf-8"))
    # A failed packet check answers the header and an "error" member; the
    # header object holds no braces, so its end is the first "}".
    end = out.find(b"}")
    if out[end + 1:end + 10] != b',"error":':
        return None
    text = out.decode("utf-8")
    if out.endswith(_STALE_TAIL):
        meta = json.loads(text)["__packet_meta__"]
        return StaleFact(meta["source_aid"], meta["tid"], meta["timestamp_raw"], text)
    return DicoreError("packet refused", text)


def _split_receive_answer(answer: mmap.mmap, end: int, count: int) -> List[bytes]:
    """The entries of a batch receiver answer of `end` bytes; packets the
    library never reached (a truncated request) get b"" like failed ones."""
    (n_items,) = _LEN.unpack_from(answer, 0)
    if n_items != count:
        raise DicoreError("batch receiver answer counts %d packets, not %d" % (n_items, count))
    out: List[bytes] = []
    append = out.append
    unpack = _LEN.unpack_from
    pos = 4
    while pos < end:
        (n,) = unpack(answer, pos)
        pos += 4
        append(answer[pos:pos + n])
        pos += n
    if pos != end:
        raise DicoreError("batch receiver answer ends inside an entry")
    if len(out) < count:
        out += [b""] * (count - len(out))
    return out


class Batch:
    """The batch road: many facts compressed, fused and packed per call.

    Answers are sized from proven bounds (the text bounds of `Fact` and
    `FactShape`, the exact compressed length of packed facts, and ENTRY_OVERHEAD
    per item), never by repeating the call, and a long batch is split into
    calls whose answers stay below BATCH_ANSWER_LIMIT. ``refresh_every`` /
    ``refresh_seconds`` force full packets per source and template (see
    `Refresh`); both are off by default. ``fact_check`` and `refresh` work as
    for `Sender`; the batch learns which template id each item's template got
    from the packets it makes, so `refresh` applies from the batch after the
    one in which the template last travelled.
    """

    def __init__(self, compressor: Compressor, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 refresh_every: Optional[int] = None, refresh_seconds: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic, fact_check: bool = True) -> None:
        if not isinstance(compressor, Compressor):
            raise TypeError("compressor must be a Compressor, not %s" % type(compressor).__name__)
        self.compressor = compressor
        self.ctx_id = _uint(ctx_id, U64_MAX, "ctx_id")
        self.registry_root = registry_root
        self.fact_check = bool(fact_check)
        self._root = b"" if registry_root is None else os.fsencode(registry_root)
        self._refresh = _refresh(refresh_every, refresh_seconds, clock)
        self._pending: set = set()  # (aid, tid) to send full next
        self._keys: Dict[Tuple[int, int], Hashable] = {}  # (aid, tid) -> (aid, template key) last seen
        self._lock = _context_lock(self.ctx_id)
        self._buf = OutBuffer(1 << 16)

    def refresh(self, aid: int, tid: int) -> None:
        """Sends the next fact of template `tid` of source `aid` as a full packet
        (see `Sender.refresh`)."""
        self._pending.add((_uint(aid, U32_MAX, "aid"), _uint(tid, 255, "tid")))

    def _wanted(self) -> set:
        """The (aid, template key) pairs whose next fact must travel full; a
        pending refresh whose template was never seen waits for it."""
        return {self._keys[p] for p in self._pending if p in self._keys}

    def _served(self, wanted: set) -> None:
        # Pending refreshes whose template was forced full in this call are done.
        self._pending = {p for p in self._pending if self._keys.get(p) not in wanted}

    def _learn(self, keys: Sequence[Hashable], packets: Sequence[Optional[bytes]]) -> None:
        learnt = self._keys
        for key, p in zip(keys, packets):
            if p is not None and key[1] is not None:
                learnt[(key[0], p[6])] = key

    def run(self, items: Iterable[BatchItem]) -> List[Optional[bytes]]:
        """Packets for (aid, fact, force_full) items, None for an item that gave
        none. A fact is a `Fact` or packed ``FactInput`` bytes."""
        c = self.compressor
        refresh = self._refresh
        now = refresh.now() if refresh is not None else None
        wanted = self._wanted() if self._pending else None
        blobs: List[bytes] = []
        bounds: List[int] = []
        keys: List[Hashable] = []
        head = _ITEM_HEAD.pack
        for aid, fact, force_full in items:
            aid = _uint(aid, U32_MAX, "aid")
            if isinstance(fact, Fact):
                c.check_fact(fact)
                blob = fact.pack()
                text = fact.text_bound(c.max_state, c.max_unit)
                key = (aid, fact.template_key)
                if refresh is not None and refresh.due(key, now):
                    force_full = True
            else:
                # Compression changes no state, so its exact length may be asked first.
                blob = as_bytes(fact, "fact")
                text = c.text_length(blob)
                key = (aid, decompose(c.compress(blob)).sig if text and (refresh is not None or self._pending) else None)
                if refresh is not None and text and refresh.due(key, now):
                    force_full = True
            if wanted and key in wanted:
                force_full = True
                wanted.discard(key)
                self._served({key})
            blobs.append(head(aid, 1 if force_full else 0, len(blob)) + blob)
            bounds.append(ENTRY_OVERHEAD + text)
            keys.append(key)
        out = self._run_chunks(blobs, bounds)
        self._learn(keys, out)
        return out

    def run_shaped(self, shape: FactShape, aid: int, rows: Iterable[Tuple[float, Sequence[float]]],
                   force_full: bool = False) -> List[Optional[bytes]]:
        """Fast path for one device: (time, values) rows of one shape and source."""
        aid = _uint(aid, U32_MAX, "aid")
        item = shape.item
        refresh = self._refresh
        key = (aid, shape.template_key)
        rows = list(rows)
        self.compressor.check_rows(shape, rows)
        if refresh is None:
            blobs = shape.items(aid, rows, force_full)
        else:
            now = refresh.now()
            blobs = [item(aid, ts, vals, refresh.due(key, now) or force_full) for ts, vals in rows]
        if self._pending and blobs and key in self._wanted():
            blobs[0] = blobs[0][:4] + b"\x01" + blobs[0][5:]
            self._served({key})
        out = self._run_packed(blobs, self.compressor.text_bound(shape))
        for p in out:
            if p is not None:
                self._keys[(aid, p[6])] = key
                break  # one shape and source: one template
        return out

    def run_rows(self, rows: Iterable[Tuple[FactShape, int, float, Sequence[float]]]) -> List[Optional[bytes]]:
        """Fast path for many devices: (shape, aid, time, values) rows."""
        refresh = self._refresh
        now = refresh.now() if refresh is not None else None
        wanted = self._wanted() if self._pending else None
        blobs: List[bytes] = []
        keys: List[Hashable] = []
        append = blobs.append
        shapes = set()
        add = shapes.add
        check = self.compressor.check_row
        for i, (shape, aid, ts, vals) in enumerate(rows):
            check(shape, ts, vals, i)
            add(shape)
            key = (aid, shape.template_key)
            keys.append(key)
            full = refresh is not None and refresh.due(key, now)
            if wanted and key in wanted:
                full = True
                wanted.discard(key)
                self._served({key})
            append(shape.item(aid, ts, vals, full))
        c = self.compressor
        out = self._run_packed(blobs, max((c.text_bound(s) for s in shapes), default=0))
        self._learn(keys, out)
        return out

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
            if self.fact_check:
                answer = call_bounded(_native.lib.qv_pipeline_batch_flags_v1, data, min(bound, ANSWER_MAX),
                                      _BATCH_FACT_CHECK, buffer=self._buf,
                                      failure="batch refused (compressor not registered)")
            else:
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
