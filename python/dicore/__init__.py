"""Python face of quandralveth_dicore: facts to packets and back.

    from dicore import Compressor, Batch, Receiver, Fact, Reading
"""
from ._native import abi_info
from .compressor import Compressor
from .errors import DicoreError
from .facts import Fact, FactShape, Reading
from .fusion import Frame, FusionState
from .packet import PacketHeader, b62_decode, b62_encode, crc8, crc16, inspect, parse_header
from .roads import Batch, Receiver, Sender


def version() -> str:
    import ctypes
    from . import _native
    buf = ctypes.create_string_buffer(26)
    if _native.lib.qv_dicore_version(buf, 26) != 1:
        raise DicoreError("version query failed")
    return buf.value.decode("ascii")


__all__ = ["abi_info", "version", "Compressor", "DicoreError", "Fact", "FactShape", "Reading", "Frame",
           "FusionState", "PacketHeader", "parse_header", "inspect", "crc8", "crc16", "b62_encode", "b62_decode",
           "Batch", "Receiver", "Sender"]
