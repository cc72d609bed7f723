"""Fusion states driven directly: encoder, decoder and template seeding."""
import struct
from dataclasses import dataclass
from typing import Iterable, Sequence, Tuple

from . import _native
from ._buffers import call_into
from .errors import DicoreError

NEW_TEMPLATE, VALUES_STORED, FULL_BODY = 1, 2, 4
FRAME_OVERHEAD = 26  # an apply frame never exceeds input length + this


def _lp(b: bytes) -> bytes:
    return len(b).to_bytes(4, "big") + b


def _values(vals: Sequence[bytes]) -> bytes:
    return len(vals).to_bytes(4, "big") + b"".join(_lp(bytes(v)) for v in vals)


@dataclass(frozen=True)
class Frame:
    """The encoder's decision: cmd 63 full, 127 heartbeat or 170 differential."""
    cmd: int
    tid: int
    flags: int
    payload: bytes

    @classmethod
    def parse(cls, raw: bytes) -> "Frame":
        cmd, tid, flags, n = struct.unpack_from(">BIBI", raw)
        return cls(cmd, tid, flags, bytes(raw[10:10 + n]))


class FusionState:
    """A fusion state in the library (per-source templates and last values)."""

    def __init__(self):
        self.handle = _native.lib.qv_fusion_state_create_v1()
        if not self.handle:
            raise DicoreError("fusion state not created")

    def apply(self, aid: int, sig: bytes, vals: Sequence[bytes], force_full: bool = False) -> Frame:
        blob = struct.pack(">IBI", aid, 1 if force_full else 0, len(sig)) + bytes(sig) + _values(vals)
        return Frame.parse(call_into(_native.lib.qv_fusion_state_apply_v1, blob, len(blob) + FRAME_OVERHEAD,
                                     self._live()))

    def receive_apply(self, aid: int, cmd: int, tid: int, ts: bytes, payload: bytes, bound: int = 1 << 20) -> bytes:
        """The rebuilt fact text. Decoding a body twice gives the same text, so
        an answer beyond `bound` is fetched again with the size it reported."""
        blob = struct.pack(">IBII", aid, cmd, tid, len(ts)) + bytes(ts) + _lp(bytes(payload))
        fn = _native.lib.qv_fusion_state_receive_apply_v1
        try:
            return call_into(fn, blob, bound, self._live())
        except AssertionError:
            n = fn(self._live(), blob, len(blob), None, 0)
            return call_into(fn, blob, max(-n, 1), self._live())

    def seed(self, aid: int, templates: Iterable[Tuple[int, bytes, Sequence[bytes]]]) -> None:
        templates = list(templates)
        blob = struct.pack(">II", aid, len(templates)) + b"".join(
            struct.pack(">I", tid) + _lp(bytes(sig)) + _values(vals) for tid, sig, vals in templates)
        if _native.lib.qv_fusion_state_seed_v1(self._live(), blob, len(blob)) != 1:
            raise DicoreError("seed refused")

    def _live(self):
        if not self.handle:
            raise DicoreError("fusion state is closed")
        return self.handle

    def close(self):
        if self.handle:
            _native.lib.qv_fusion_state_free_v1(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
