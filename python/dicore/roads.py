"""The sender's, receiver's and batch roads over named contexts."""
import base64
import json
import struct
import time
from typing import Iterable, List, Optional, Sequence, Tuple, Union

from . import _native
from ._buffers import OutBuffer, call_into
from .compressor import Compressor
from .errors import DicoreError
from .facts import Fact, FactShape

PACKET_OVERHEAD = 16
# A differential body holds at most a 16-byte mask besides one length byte per
# changed value, and every value stands after its own separator in the fact text.
DIFF_SLACK = 16
ERROR_TEXT_MAX = 64


def _source_id(raw_input: str) -> int:
    head, sep, _ = raw_input.partition(";")
    if not sep:
        return 0
    digits = head.strip()
    if digits.startswith("+"):
        digits = digits[1:]
    if not digits or not digits.isascii() or not digits.isdigit():
        return 0
    v = int(digits)
    return v if v <= 0xFFFFFFFF else 0


def _error_text(answer: bytes) -> Optional[str]:
    if answer.startswith(b'{"error":'):
        return answer.decode("utf-8")
    return None


class _Refresh:
    """Periodic full packets per source, so a receiver that lost a differential
    packet is repaired within N facts or T seconds (off by default)."""

    def __init__(self, every: Optional[int], seconds: Optional[float], clock=time.monotonic):
        self.every, self.seconds, self.clock = every, seconds, clock
        self.count, self.last = {}, {}

    @property
    def enabled(self):
        return bool(self.every) or bool(self.seconds)

    def due(self, aid: int) -> bool:
        if not self.enabled:
            return False
        n = self.count.get(aid, 0) + 1
        now = self.clock()
        due = (self.every and n >= self.every) or (self.seconds and now - self.last.get(aid, now) >= self.seconds)
        if due:
            self.count[aid] = 0
            self.last[aid] = now
        else:
            self.count[aid] = n
            self.last.setdefault(aid, now)
        return bool(due)


class Sender:
    """The sender's road: a compact fact text in, a wire packet out.

    refresh_every / refresh_seconds force a full packet per source every N
    facts or T seconds (periodic refresh); both are off by default.
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[str] = None, refresh_every: Optional[int] = None,
                 refresh_seconds: Optional[float] = None):
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self._refresh = _Refresh(refresh_every, refresh_seconds)
        self._buf = OutBuffer()
        tail = ""
        if registry_root:
            tail = ',"registry_root":' + json.dumps(registry_root)
        self._head = '{"ctx_id":%d,"raw_input":' % ctx_id
        self._tail = tail

    def send(self, raw_input: str, src_aid: Optional[int] = None, full: bool = False) -> bytes:
        aid = src_aid if src_aid is not None else _source_id(raw_input)
        if self._refresh.due(aid):
            full = True
        req = self._head + json.dumps(raw_input, ensure_ascii=False)
        if full:
            req += ',"strategy":"full"'
        if src_aid is not None:
            req += ',"src_aid":%d' % src_aid
        data = (req + self._tail + "}").encode("utf-8")
        answer = call_into(_native.lib.qv_fusion_run_json_v1, data, len(data) + PACKET_OVERHEAD + DIFF_SLACK + 8,
                           buffer=self._buf)
        text = _error_text(answer)
        if text:
            raise DicoreError("run refused", text)
        return answer


class Receiver:
    """The receiver's road: a wire packet in, the fact as a dict out."""

    def __init__(self, ctx_id: int = 0, registry_root: Optional[str] = None, initial_buffer: int = 1 << 16):
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self._buf = OutBuffer(initial_buffer)
        self._head = '{"ctx_id":%d,"packet_b64":"' % ctx_id
        self._tail = '"' + (',"registry_root":' + json.dumps(registry_root) if registry_root else "") + "}"

    def receive_raw(self, packet: bytes) -> bytes:
        data = (self._head + base64.b64encode(packet).decode("ascii") + self._tail).encode("utf-8")
        fn = _native.lib.qv_fusion_decompress_json_v1
        buf = self._buf.buf
        n = fn(data, len(data), buf, self._buf.size)
        if n < 0:
            # The answer rebuilds a stored template, so no bound follows from the
            # packet alone. Receiving the same packet again learns the same
            # template or stores the same values, giving the same answer.
            buf = self._buf.ensure(-n)
            n = fn(data, len(data), buf, self._buf.size)
        if n <= 0:
            raise DicoreError("decompress failed")
        return buf.raw[:n]

    def receive(self, packet: bytes) -> dict:
        answer = json.loads(self.receive_raw(packet))
        if "error" in answer:
            raise DicoreError("packet refused", json.dumps(answer, separators=(",", ":"), sort_keys=True))
        return answer


BatchItem = Tuple[int, Union[Fact, bytes], bool]


class Batch:
    """The batch road: many facts compressed, fused and packed in one call."""

    def __init__(self, compressor: Compressor, ctx_id: int = 0, registry_root: Optional[str] = None,
                 refresh_every: Optional[int] = None, refresh_seconds: Optional[float] = None):
        self.compressor = compressor
        self.ctx_id = ctx_id
        root = (registry_root or "").encode("utf-8")
        self._root = root
        self._refresh = _Refresh(refresh_every, refresh_seconds)
        self._buf = OutBuffer(1 << 16)

    def _header(self, count: int) -> bytes:
        return struct.pack(">QQII", self.compressor._live_handle(), self.ctx_id, count, len(self._root)) + self._root

    def _entry_bound(self, text_bound: int) -> int:
        # length + packet overhead + the prefix "4294967295;" + body (text or diff).
        return 4 + PACKET_OVERHEAD + 11 + text_bound + DIFF_SLACK

    def run(self, items: Iterable[BatchItem]) -> List[Optional[bytes]]:
        """Packets (or None for an item that produced none) for (aid, fact, force_full) items."""
        blobs, bound = [], 4
        c = self.compressor
        for aid, fact, force_full in items:
            if self._refresh.due(aid):
                force_full = True
            packed = fact.pack() if isinstance(fact, Fact) else bytes(fact)
            if isinstance(fact, Fact):
                text_bound = fact.shape().text_bound(c.max_state, c.max_unit)
            else:
                raise TypeError("batch items take Fact objects; use run_shaped for packed facts")
            blobs.append(struct.pack(">IBI", aid, 1 if force_full else 0, len(packed)) + packed)
            bound += self._entry_bound(text_bound)
        return self._call(blobs, bound)

    def run_shaped(self, shape: FactShape, aid: int, rows: Sequence[Tuple[float, Sequence[float]]]) -> List[Optional[bytes]]:
        """Fast path for one device: only times and values change per fact."""
        c = self.compressor
        item = shape.item
        return self.run_packed([item(aid, ts, vals) for ts, vals in rows],
                               shape.text_bound(c.max_state, c.max_unit))

    def run_packed(self, blobs: Sequence[bytes], text_bound: int) -> List[Optional[bytes]]:
        """Packed batch items (FactShape.item) whose compact texts are at most
        text_bound bytes (FactShape.text_bound)."""
        if self._refresh.enabled:
            blobs = [self._refreshed(b) for b in blobs]
        return self._call(blobs, 4 + len(blobs) * self._entry_bound(text_bound))

    def _refreshed(self, blob: bytes) -> bytes:
        if self._refresh.due(int.from_bytes(blob[:4], "big")):
            return blob[:4] + b"\x01" + blob[5:]
        return blob

    def _call(self, blobs, bound) -> List[Optional[bytes]]:
        data = self._header(len(blobs)) + b"".join(blobs)
        answer = call_into(_native.lib.qv_pipeline_batch_v1, data, bound, buffer=self._buf)
        return split_batch_answer(answer)


def split_batch_answer(answer: bytes) -> List[Optional[bytes]]:
    (count,) = struct.unpack_from(">I", answer)
    out, pos, end = [], 4, len(answer)
    unpack = struct.Struct(">I").unpack_from
    while pos < end:
        (n,) = unpack(answer, pos)
        pos += 4
        out.append(answer[pos:pos + n] if n else None)
        pos += n
    if len(out) < count:
        out += [None] * (count - len(out))
    return out
