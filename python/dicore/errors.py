"""The one exception type of the package."""
from __future__ import annotations

from typing import Optional


class DicoreError(Exception):
    """The library refused or failed a call.

    ``text`` is the library's own answer when it gave one, for example
    ``'{"error":"invalid_json"}'`` or a decompress answer whose packet check
    failed; it is None when the call returned 0 (a failure without a text).

    Mistakes found in Python before the library is called (a value outside
    its field's range, a text that cannot be UTF-8) raise ValueError or
    TypeError as usual in Python.
    """

    def __init__(self, message: str, text: Optional[str] = None) -> None:
        super().__init__(message if text is None else "%s: %s" % (message, text))
        self.text = text
