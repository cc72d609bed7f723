/*
 * Builds and parses data packets: packet_append lays out cmd, a route count of 1, the source aid,
 * a one-byte tid, 6 time bytes, the body, a one-byte body check and a CRC-16/CCITT-FALSE over all
 * of it, while parse_header reads those fields back for any route count.
 */
#include "packet/packet.hpp"

#include <cstring>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"
#include "packet/command.hpp"
#include "packet/crc.hpp"

namespace qv {

namespace {

// The first 6 bytes the time text decodes to; the usual 8 characters straight
// into out, anything longer through a string.
bool time_bytes(std::string_view ts_text, char* out) {
    // An 8-character text decodes as whole groups; other lengths go through a string, need at
    // least 6 bytes, and drop any bytes beyond the sixth.
    if (ts_text.size() == 8) return base64url_decode_groups(ts_text, out);
    std::string ts;
    if (!base64url_decode(ts_text, ts) || ts.size() < 6) return false;
    std::memcpy(out, ts.data(), 6);
    return true;
}

}  // namespace

bool packet_timestamp_ok(std::string_view ts_text) {
    char ts[6];
    return time_bytes(ts_text, ts);
}

bool packet_append(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                   std::string_view body, std::optional<uint8_t> body_check) {
    // Both refusals come before any byte is appended, so out is unchanged on failure.
    if (tid > kMaxPacketTid) return false;
    char ts[6];
    if (!time_bytes(ts_text, ts)) return false;
    size_t start = out.size();
    out.reserve(start + kPacketOverhead + body.size());
    put_u8(out, cmd);
    put_u8(out, 1);
    put_u32(out, aid);
    put_u8(out, static_cast<uint8_t>(tid));
    out.append(ts, 6);
    out.append(body);
    // A given check replaces the plain body CRC-8, which is how heartbeat and differential packets
    // carry their fact check.
    put_u8(out, body_check ? *body_check : crc8_smbus(body.data(), body.size()));
    put_u16(out, crc16_ccitt_false(out.data() + start, out.size() - start));
    return true;
}

std::optional<std::string> packet_write(uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                                        std::string_view body, std::optional<uint8_t> body_check) {
    std::string out;
    out.reserve(kPacketOverhead + body.size());
    if (!packet_append(out, cmd, aid, tid, ts_text, body, body_check)) return std::nullopt;
    return out;
}

std::optional<std::string> packet_ts_text(std::string_view ts_text) {
    if (ts_text.size() == 8) return std::string(ts_text);  // the writer checks it
    char ts[6];
    if (!time_bytes(ts_text, ts)) return std::nullopt;
    // The 6 bytes re-encode to exactly 8 base64url characters.
    return base64url_encode(std::string_view(ts, 6));
}

HeaderStatus parse_header(std::string_view packet, PacketHeader& h) noexcept {
    size_t len = packet.size();
    if (len < 5) return HeaderStatus::kTooShort;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    size_t r = p[1];
    // p[1] is the route count and each route entry takes 4 bytes, so a packet with one entry needs
    // 16 bytes in all.
    if (len < 12 + 4 * r) return HeaderStatus::kIncomplete;
    h.cmd = p[0];
    h.base_cmd = cmd_normalize_data(h.cmd);
    h.secure = cmd_is_secure(h.cmd);
    h.route_count = static_cast<uint8_t>(r);
    h.tid_offset = 2 + 4 * r;
    // Route entries before the last, the source, tid, time; the length check above
    // guarantees every read, which still checks.
    ByteReader rd(packet);
    h.source_aid = 0;
    // The last route entry is the source, so the earlier entries are skipped, and source_aid stays
    // 0 when there are none.
    if (!rd.skip(2) || (r > 0 && !(rd.skip(4 * (r - 1)) && rd.u32(h.source_aid))) || !rd.u8(h.tid) ||
        !rd.u48(h.timestamp_raw))
        return HeaderStatus::kIncomplete;
    ByteReader check(packet.substr(len - 2));
    uint16_t want = 0;
    if (!check.u16(want)) return HeaderStatus::kTooShort;
    // A CRC mismatch still returns kOk, so callers must read crc16_ok.
    h.crc16_ok = crc16_ccitt_false(p, len - 2) == want;
    return HeaderStatus::kOk;
}

}  // namespace qv
