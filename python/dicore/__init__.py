"""Python face of quandralveth_dicore: sensor facts to wire packets and back.

    from dicore import Compressor, Batch, Receiver, Sender, Fact, Reading, FactShape

Loads the extension module ``quandralveth_dicore`` (or the file named by the
environment variable QV_LIB), checks its ``abi_info_py()`` and calls the same
file through ctypes. Library failures raise `DicoreError`.
"""
from __future__ import annotations

import ctypes

from . import _native
from ._native import abi_info
from .compressor import Compressor, Decomposed, decompose
from .errors import DicoreError, StaleFact
from .facts import Fact, FactShape, Reading
from .fusion import Frame, FusionState
from .packet import (PacketHeader, PacketInfo, b62_decode, b62_encode, cmd_is_data, cmd_normalize,
                     cmd_secure_variant, crc8, crc16, inspect, packet_body, packet_from_text, parse_header)
from .roads import Batch, Receiver, Refresh, Sender, source_id, split_batch_answer

_VERSION_CAP = 64  # "quandralveth_dicore/<version>" and its NUL, with room to spare


def version() -> str:
    """The library's name and version, e.g. "quandralveth_dicore/0.1.0"."""
    buf = ctypes.create_string_buffer(_VERSION_CAP)
    if _native.lib.qv_dicore_version(buf, _VERSION_CAP) != 1:
        raise DicoreError("version query failed")
    return buf.value.decode("ascii")


# The library is the one place that knows the version (from its build).
__version__ = version().partition("/")[2]


__all__ = ["abi_info", "version", "DicoreError", "StaleFact", "Reading", "Fact", "FactShape", "Compressor", "Decomposed",
           "decompose", "Frame", "FusionState", "Sender", "Receiver", "Batch", "Refresh", "source_id",
           "split_batch_answer", "PacketHeader", "PacketInfo", "parse_header", "packet_body", "packet_from_text",
           "inspect", "crc8", "crc16", "b62_encode", "b62_decode", "cmd_is_data", "cmd_normalize",
           "cmd_secure_variant"]
