"""The exception types of the package."""
from __future__ import annotations

from typing import Optional

__all__ = ["DicoreError", "InputError", "StaleFact"]


class DicoreError(Exception):
    """The library refused or failed a call.

    ``text`` is the library's own answer when it gave one, for example
    ``'{"error":"invalid_json"}'`` or a decompress answer whose packet check
    failed; it is None when the call returned 0 (a failure without a text).

    Mistakes found in Python before the library is called raise `TypeError`
    (a wrong type, named after the argument or field) or `ValueError` (a value
    outside its field's range); input that is not what it claims to be (a
    packet shorter than its header, a text that is no base62 number) raises
    `InputError`, which is both a DicoreError and a ValueError.
    """

    def __init__(self, message: str, text: Optional[str] = None) -> None:
        super().__init__(message if text is None else "%s: %s" % (message, text))
        self.text = text


class InputError(DicoreError, ValueError):
    """The caller's input cannot be read: ``except ValueError`` catches it too."""


class StaleFact(DicoreError):
    """The receiver refused a fact because its fact check did not match: the
    values it holds for the template are not the sender's (a packet was lost,
    a second sender uses the same source id, or the sender restarted from an
    old registry file). The template's state was still updated by the packet.

    ``aid``, ``tid`` and ``timestamp`` (milliseconds, the packet's raw time)
    name the refused fact; hand ``aid`` and ``tid`` back to the sender's
    ``refresh`` so that its next fact of the template travels full.
    """

    def __init__(self, aid: int, tid: int, timestamp: int, text: Optional[str] = None) -> None:
        super().__init__("stale fact refused (source %d, template %d, time %d)" % (aid, tid, timestamp), text)
        self.aid, self.tid, self.timestamp = aid, tid, timestamp
