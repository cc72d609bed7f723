#include "packet/packet.hpp"

#include "common/base64.hpp"
#include "packet/command.hpp"
#include "packet/crc.hpp"

#include <cstring>

namespace qv {

bool packet_append(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                   std::string_view body, std::optional<uint8_t> body_check) {
    if (tid > 255) return false;
    // An 8-character text decodes into the small-string buffer: no heap use.
    std::string ts;
    if (!base64url_decode(ts_text, ts) || ts.size() < 6) return false;
    size_t start = out.size();
    out.resize(start + kPacketOverhead + body.size());
    auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
    p[0] = cmd;
    p[1] = 1;
    p[2] = static_cast<unsigned char>(aid >> 24);
    p[3] = static_cast<unsigned char>(aid >> 16);
    p[4] = static_cast<unsigned char>(aid >> 8);
    p[5] = static_cast<unsigned char>(aid);
    p[6] = static_cast<unsigned char>(tid);
    for (int i = 0; i < 6; ++i) p[7 + i] = static_cast<unsigned char>(ts[i]);
    if (!body.empty()) std::memcpy(p + 13, body.data(), body.size());
    size_t n = body.size();
    p[13 + n] = body_check ? *body_check : crc8_smbus(body.data(), n);
    uint16_t c = crc16_ccitt_false(p, 14 + n);
    p[14 + n] = static_cast<unsigned char>(c >> 8);
    p[15 + n] = static_cast<unsigned char>(c);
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
    std::string ts;
    if (!base64url_decode(ts_text, ts) || ts.size() < 6) return std::nullopt;
    return base64url_encode(std::string_view(ts).substr(0, 6));
}

HeaderStatus parse_header(std::string_view packet, PacketHeader& h) noexcept {
    size_t len = packet.size();
    if (len < 5) return HeaderStatus::kTooShort;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    size_t r = p[1];
    if (len < 12 + 4 * r) return HeaderStatus::kIncomplete;
    h.cmd = p[0];
    h.base_cmd = cmd_normalize_data(h.cmd);
    h.secure = cmd_is_secure(h.cmd);
    h.route_count = static_cast<uint8_t>(r);
    h.tid_offset = 2 + 4 * r;
    h.source_aid = 0;
    if (r > 0) {
        const unsigned char* a = p + 4 * r - 2;
        h.source_aid = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
    }
    h.tid = p[h.tid_offset];
    uint64_t ts = 0;
    for (size_t i = 0; i < 6; ++i) ts = (ts << 8) | p[3 + 4 * r + i];
    h.timestamp_raw = ts;
    uint16_t want = static_cast<uint16_t>((uint16_t(p[len - 2]) << 8) | p[len - 1]);
    h.crc16_ok = crc16_ccitt_false(p, len - 2) == want;
    return HeaderStatus::kOk;
}

}  // namespace qv
