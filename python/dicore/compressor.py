"""Compressors: standardisation maps, precision and the seconds flag, under a handle."""
from typing import Mapping, Optional, Union

from . import _native
from ._buffers import call_into
from .errors import DicoreError
from .facts import Fact, _lp


def pack_config(units: Mapping[str, str], states: Mapping[str, str], precision: int, ts_to_ms: bool) -> bytes:
    parts = [precision.to_bytes(4, "big"), bytes([1 if ts_to_ms else 0]), len(units).to_bytes(4, "big")]
    for k, v in units.items():
        parts += [_lp(k), _lp(v)]
    parts.append(len(states).to_bytes(4, "big"))
    for k, v in states.items():
        parts += [_lp(k), _lp(v)]
    return b"".join(parts)


class Compressor:
    """An immutable compressor in the library, freed on close (or at the end of a with block).

    Facts meant for the receiver's road are compressed with precision 4.
    """

    def __init__(self, units: Optional[Mapping[str, str]] = None, states: Optional[Mapping[str, str]] = None,
                 precision: int = 4, ts_to_ms: bool = False):
        units, states = dict(units or {}), dict(states or {})
        if not 0 <= precision <= 18:
            raise ValueError("precision must be 0 to 18")
        config = pack_config(units, states, precision, ts_to_ms)
        self.handle = _native.lib.qv_compressor_create_v1(config, len(config))
        if not self.handle:
            raise DicoreError("compressor configuration refused")
        self.precision = precision
        self.ts_to_ms = ts_to_ms
        # Longest standard texts: they bound how much a map lookup can grow a text.
        self.max_unit = max((len(v.encode("utf-8")) for v in units.values()), default=0)
        self.max_state = max((len(v.encode("utf-8")) for v in states.values()), default=0)

    def compress(self, fact: Union[Fact, bytes]) -> str:
        """The compact fact text of a fact (a Fact or its packed bytes)."""
        handle = self._live_handle()
        if isinstance(fact, Fact):
            blob = fact.pack()
            bound = fact.shape().text_bound(self.max_state, self.max_unit)
        else:
            # Compression changes no state, so asking for the size first is safe.
            blob = bytes(fact)
            n = _native.lib.qv_compress_fact_v1(handle, blob, len(blob), None, 0)
            if n == 0:
                raise DicoreError("fact refused")
            bound = -n
        return call_into(_native.lib.qv_compress_fact_v1, blob, bound, handle).decode("utf-8")

    def _live_handle(self):
        if not self.handle:
            raise DicoreError("compressor is closed")
        return self.handle

    def close(self):
        if self.handle:
            _native.lib.qv_compressor_free_v1(self.handle)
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
