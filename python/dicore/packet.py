"""Wire packets: header fields, body, checksums, command codes and base62 numbers."""
from __future__ import annotations

import base64
import binascii
import ctypes
from dataclasses import dataclass
from typing import Optional

from . import _native
from ._checks import as_bytes
from .errors import DicoreError, InputError

__all__ = ["PacketHeader", "PacketInfo", "KINDS", "parse_header", "packet_body", "inspect", "packet_from_text",
           "crc8", "crc16", "b62_encode", "b62_decode", "cmd_is_data", "cmd_normalize", "cmd_secure_variant"]

KINDS = {63: "full", 127: "heartbeat", 170: "differential"}
_SLOTS = 9
_B62_CAP = 13  # "-", 11 digits and the NUL


def _int(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    return value


def _byte(value: int, what: str) -> int:
    if not 0 <= _int(value, what) <= 0xFF:
        raise ValueError("%s must be 0 to 255, not %d" % (what, value))
    return value


@dataclass(frozen=True)
class PacketHeader:
    """The nine header fields of a packet, as the library reads them."""
    cmd: int
    base_cmd: int
    secure: bool
    route_count: int
    tid_offset: int
    source_aid: int
    tid: int
    timestamp_raw: int
    crc16_ok: bool

    @property
    def kind(self) -> str:
        """"full", "heartbeat", "differential", or "command N" for a non-data command."""
        return KINDS.get(self.base_cmd, "command %d" % self.base_cmd)


def parse_header(packet: bytes) -> PacketHeader:
    """The header of a packet; a failed packet check is reported in ``crc16_ok``, not raised."""
    packet = as_bytes(packet, "packet")
    slots = (ctypes.c_uint64 * _SLOTS)()
    if _native.lib.qv_parse_header_min(packet, len(packet), slots, _SLOTS) != 1:
        raise InputError("packet of %d bytes is shorter than its header and checks" % len(packet))
    s = list(slots)
    return PacketHeader(s[0], s[1], bool(s[2]), s[3], s[4], s[5], s[6], s[7], bool(s[8]))


def packet_body(packet: bytes, header: Optional[PacketHeader] = None) -> bytes:
    """The body: after the 6 timestamp bytes, before the CRC-8 byte and the CRC-16."""
    packet = as_bytes(packet, "packet")
    h = header or parse_header(packet)
    return packet[h.tid_offset + 7:len(packet) - 3]


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    """CRC-16, MSB first, no final XOR (defaults: CRC-16/CCITT-FALSE, the packet check)."""
    data = as_bytes(data, "data")
    if not (0 <= _int(poly, "poly") <= 0xFFFF and 0 <= _int(init, "init") <= 0xFFFF):
        raise ValueError("poly and init must be 16-bit")
    return _native.lib.qv_crc16_ccitt_pub(data, len(data), poly, init)


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00) -> int:
    """CRC-8, MSB first, no final XOR (defaults: CRC-8/SMBUS, the body check)."""
    data = as_bytes(data, "data")
    return _native.lib.qv_crc8(data, len(data), _byte(poly, "poly"), _byte(init, "init"))


def cmd_is_data(cmd: int) -> bool:
    """Whether a command code is one of the six data commands."""
    return _native.lib.qv_cmd_is_data(_byte(cmd, "cmd")) == 1


def cmd_normalize(cmd: int) -> int:
    """The base command of a secure variant (64 -> 63, 128 -> 127, 171 -> 170); others unchanged."""
    return _native.lib.qv_cmd_normalize_data(_byte(cmd, "cmd"))


def cmd_secure_variant(cmd: int) -> int:
    """The secure variant of a base data command (63 -> 64, ...); others unchanged."""
    return _native.lib.qv_cmd_secure_variant(_byte(cmd, "cmd"))


def b62_encode(value: int) -> str:
    """Signed base62 text of a 64-bit integer (digits 0-9, a-z, A-Z)."""
    if not -(1 << 63) <= _int(value, "value") < (1 << 63):
        raise ValueError("%d is outside the signed 64-bit range" % value)
    buf = ctypes.create_string_buffer(_B62_CAP)
    if _native.lib.qv_b62_encode_i64(value, buf, _B62_CAP) != 1:
        raise DicoreError("base62 encoding failed")
    return buf.value.decode("ascii")


def b62_decode(text: str) -> int:
    """The integer of a signed base62 text; raises `DicoreError` for anything else.

    As in the library, digits beyond the 64-bit range wrap around silently."""
    if not isinstance(text, str):
        raise TypeError("text must be str, not %s" % type(text).__name__)
    data = text.encode("utf-8")
    if b"\x00" in data:  # the library reads up to the first NUL and would accept a prefix
        raise InputError("not a base62 number: %r" % text)
    ok = ctypes.c_int32(0)
    value = _native.lib.qv_b62_decode_i64(data, ctypes.byref(ok))
    if ok.value != 1:
        raise InputError("not a base62 number: %r" % text)
    return value


def packet_from_text(text: str, form: str = "auto") -> bytes:
    """A packet written as hex (spaces and colons allowed) or standard base64.

    `form` is "hex", "base64" or "auto": hex when the text reads as hex, else
    base64 (a base64 text made only of hex digits is ambiguous; say "base64").
    """
    if not isinstance(text, str):
        raise TypeError("text must be str, not %s" % type(text).__name__)
    t = text.strip()
    if form not in ("auto", "hex", "base64"):
        raise ValueError("form must be auto, hex or base64")
    if form in ("auto", "hex"):
        try:
            return bytes.fromhex(t.replace(":", " "))
        except ValueError:
            if form == "hex":
                raise InputError("not hex: %r" % text[:40]) from None
    try:
        return base64.b64decode(t, validate=True)
    except (binascii.Error, ValueError):
        raise InputError("neither hex nor base64: %r" % text[:40]) from None


@dataclass(frozen=True)
class PacketInfo:
    """A packet taken apart: header, kind, body and both checks."""
    header: PacketHeader
    body: bytes
    crc8_ok: bool

    @property
    def kind(self) -> str:
        return self.header.kind

    @property
    def crc16_ok(self) -> bool:
        return self.header.crc16_ok

    @property
    def checks_hold(self) -> bool:
        """The packet check, and for a full packet the body check. A heartbeat's
        or differential's body-check byte may carry the fact check instead,
        which only a receiver holding the template can verify."""
        return self.header.crc16_ok and (self.crc8_ok or self.header.base_cmd in (127, 170))


def inspect(packet: bytes) -> PacketInfo:
    """Header fields, kind, body and whether the CRC-8 of the body and the CRC-16 of the packet hold."""
    packet = as_bytes(packet, "packet")
    h = parse_header(packet)
    body = packet_body(packet, h)
    return PacketInfo(h, body, crc8(body) == packet[-3])
