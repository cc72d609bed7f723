"""Wire packets, checksums and base62 helpers."""
import base64
import binascii
import ctypes
from dataclasses import dataclass

from . import _native
from .errors import DicoreError

KINDS = {63: "full", 127: "heartbeat", 170: "differential"}


@dataclass(frozen=True)
class PacketHeader:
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
        return KINDS.get(self.base_cmd, "command %d" % self.base_cmd)


def parse_header(packet: bytes) -> PacketHeader:
    slots = (ctypes.c_uint64 * 9)()
    if _native.lib.qv_parse_header_min(packet, len(packet), slots, 9) != 1:
        raise DicoreError("packet too short for its header")
    s = list(slots)
    return PacketHeader(s[0], s[1], bool(s[2]), s[3], s[4], s[5], s[6], s[7], bool(s[8]))


def packet_body(packet: bytes, header: PacketHeader) -> bytes:
    return bytes(packet[header.tid_offset + 7:len(packet) - 3])


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    return _native.lib.qv_crc16_ccitt_pub(data, len(data), poly, init)


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00) -> int:
    return _native.lib.qv_crc8(data, len(data), poly, init)


def b62_encode(value: int) -> str:
    buf = ctypes.create_string_buffer(13)
    if _native.lib.qv_b62_encode_i64(value, buf, 13) != 1:
        raise DicoreError("base62 encoding failed")
    return buf.value.decode("ascii")


def b62_decode(text: str) -> int:
    ok = ctypes.c_int32(0)
    value = _native.lib.qv_b62_decode_i64(text.encode("utf-8"), ctypes.byref(ok))
    if not ok.value:
        raise DicoreError("not a base62 number: %r" % text)
    return value


def packet_from_text(text: str) -> bytes:
    """A packet given as hex (spaces allowed) or as standard base64."""
    t = text.strip()
    try:
        return bytes.fromhex(t)
    except ValueError:
        pass
    try:
        return base64.b64decode(t, validate=True)
    except binascii.Error:
        raise DicoreError("neither hex nor base64: %r" % text[:40])


def inspect(packet: bytes) -> dict:
    """Header fields, kind, body and whether both checksums hold."""
    h = parse_header(packet)
    body = packet_body(packet, h)
    crc8_ok = len(packet) >= 3 and crc8(body) == packet[-3]
    return {
        "cmd": h.cmd, "base_cmd": h.base_cmd, "kind": h.kind, "secure": h.secure,
        "route_count": h.route_count, "source_aid": h.source_aid, "tid": h.tid,
        "timestamp_raw": h.timestamp_raw, "body_len": len(body), "body": body,
        "crc8_ok": crc8_ok, "crc16_ok": h.crc16_ok,
    }
