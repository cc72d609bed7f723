class DicoreError(Exception):
    """A call into the library failed.

    `text` holds the library's own error text when it gave one (for example
    '{"error":"invalid_json"}'), else None (the call returned 0).
    """

    def __init__(self, message, text=None):
        super().__init__(message if text is None else "%s: %s" % (message, text))
        self.text = text
