"""Fusion states driven directly: encoder, decoder and template seeding."""
from __future__ import annotations

import struct
import threading
from dataclasses import dataclass
from typing import Iterable, Sequence, Tuple, Union

from . import _native
from ._handle import HandleOwner
from ._buffers import OutBuffer, call_bounded, call_repeatable
from ._checks import uint_arg
from .errors import DicoreError

__all__ = ["Frame", "FusionState", "NEW_TEMPLATE", "VALUES_STORED", "FULL_BODY", "CMD_FULL", "CMD_HEARTBEAT",
           "CMD_DIFFERENTIAL"]

CMD_FULL, CMD_HEARTBEAT, CMD_DIFFERENTIAL = 63, 127, 170
U32_MAX = 0xFFFFFFFF
NEW_TEMPLATE, VALUES_STORED, FULL_BODY = 1, 2, 4
# An apply frame is 10 header bytes and a payload of at most a 16-byte mask and,
# per changed value, one length byte and its bytes, where the blob spends four
# length bytes on every value: input length + 26 always holds it.
FRAME_OVERHEAD = 26

Bytes = Union[bytes, str]


def _b(v: Bytes) -> bytes:
    return v.encode("utf-8") if isinstance(v, str) else bytes(v)


def _lp(b: bytes) -> bytes:
    return len(b).to_bytes(4, "big") + b


def _values(vals: Sequence[Bytes]) -> bytes:
    return len(vals).to_bytes(4, "big") + b"".join(_lp(_b(v)) for v in vals)


@dataclass(frozen=True)
class Frame:
    """The encoder's decision: ``cmd`` 63 full, 127 heartbeat or 170
    differential, the template id, the flag bits and the payload (the
    differential body, else empty)."""
    cmd: int
    tid: int
    flags: int
    payload: bytes

    @classmethod
    def parse(cls, raw: bytes) -> "Frame":
        cmd, tid, flags, n = struct.unpack_from(">BIBI", raw)
        if len(raw) < 10 + n:
            raise DicoreError("frame payload runs past its end")
        return cls(cmd, tid, flags, bytes(raw[10:10 + n]))

    @property
    def new_template(self) -> bool:
        return bool(self.flags & NEW_TEMPLATE)

    @property
    def values_stored(self) -> bool:
        return bool(self.flags & VALUES_STORED)

    @property
    def full_body(self) -> bool:
        return bool(self.flags & FULL_BODY)


class FusionState(HandleOwner):
    """A fusion state in the library: per-source templates and last values.

    Signatures and values are bytes (or str, taken as UTF-8). Freed on `close`
    or at the end of a ``with`` block. Calls on one object are serialised.
    """

    _what = "fusion state"
    _free = staticmethod(lambda handle: _native.lib.qv_fusion_state_free_v1(handle))

    def __init__(self) -> None:
        self._handle = 0
        self._lock = threading.Lock()
        self._buf = OutBuffer(1024)
        handle = _native.lib.qv_fusion_state_create_v1()
        if not handle:
            raise DicoreError("fusion state not created")
        self._handle = handle

    def apply(self, aid: int, sig: Bytes, vals: Sequence[Bytes], force_full: bool = False) -> Frame:
        """Runs the encoder for one decomposed fact of source `aid`.

        The encoder learns signatures and stores values, so the call is made
        once, with room for input length + 26 bytes, which always holds the frame.
        """
        sig_b = _b(sig)
        blob = struct.pack(">IBI", uint_arg(aid, U32_MAX, "aid"), 1 if force_full else 0, len(sig_b)) + sig_b + _values(vals)
        with self._lock:
            raw = call_bounded(_native.lib.qv_fusion_state_apply_v1, blob, len(blob) + FRAME_OVERHEAD,
                               self.handle, buffer=self._buf)
        return Frame.parse(raw)

    def receive_apply(self, aid: int, cmd: int, tid: int, ts: Bytes, payload: bytes) -> bytes:
        """Runs the decoder: the compact fact text rebuilt from template `tid`
        of source `aid`, the time text `ts` and a heartbeat (127) or
        differential (170) body.

        The text rebuilds a stored signature, so its size does not follow from
        the input. When it does not fit, the call is repeated with the reported
        size: a heartbeat changes nothing, and a differential body writes the
        same values into the same places again, so the repeat leaves the same
        state and gives the same text. The object's lock keeps other calls
        from changing the template in between.
        """
        ts_b = _b(ts)
        blob = struct.pack(">IBII", uint_arg(aid, U32_MAX, "aid"), uint_arg(cmd, 0xFF, "cmd"),
                           uint_arg(tid, U32_MAX, "tid"), len(ts_b)) + ts_b + _lp(bytes(payload))
        with self._lock:
            return call_repeatable(_native.lib.qv_fusion_state_receive_apply_v1, blob, self.handle, buffer=self._buf)

    def seed(self, aid: int, templates: Iterable[Tuple[int, Bytes, Sequence[Bytes]]]) -> None:
        """Replaces the registry of source `aid` by these (tid, sig, values) templates."""
        templates = list(templates)
        blob = struct.pack(">II", uint_arg(aid, U32_MAX, "aid"), len(templates)) + b"".join(
            struct.pack(">I", uint_arg(tid, U32_MAX, "tid")) + _lp(_b(sig)) + _values(vals) for tid, sig, vals in templates)
        with self._lock:
            if _native.lib.qv_fusion_state_seed_v1(self.handle, blob, len(blob)) != 1:
                raise DicoreError("seed refused")

