"""The lifecycle shared by objects that own a library handle."""
from __future__ import annotations

from .errors import DicoreError


class HandleOwner:
    """Owns one library handle, freed on `close`, at the end of a ``with``
    block, or when collected. Subclasses set `_what` and `_free`."""

    _what = "object"
    _handle = 0

    @staticmethod
    def _free(handle: int) -> int:  # pragma: no cover - replaced by subclasses
        raise NotImplementedError

    @property
    def handle(self) -> int:
        """The library handle; raises `DicoreError` once closed."""
        if not self._handle:
            raise DicoreError("%s is closed" % self._what)
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        """Frees the handle in the library (idempotent)."""
        handle, self._handle = self._handle, 0
        if handle:
            type(self)._free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # the library may already be unloaded at interpreter exit
            pass
