#pragma once
// Wire packet: cmd, route count, route (4 bytes each, last = source), tid,
// 6 timestamp bytes, body, CRC-8 of the body, CRC-16 of everything before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr size_t kPacketOverhead = 16;  // with one route entry
inline constexpr uint32_t kMaxPacketTid = 255;  // the template id is one byte

// Whether ts_text can be a packet's timestamp: unpadded base64url of at least 6 bytes.
bool packet_timestamp_ok(std::string_view ts_text);

// Appends the packet to out. Fails (out unchanged) for tid > kMaxPacketTid or
// a timestamp text that fails packet_timestamp_ok. The body-check byte is the
// CRC-8 of the body unless `body_check` gives it.
bool packet_append(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                   std::string_view body, std::optional<uint8_t> body_check = std::nullopt);
std::optional<std::string> packet_write(uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view ts_text,
                                        std::string_view body, std::optional<uint8_t> body_check = std::nullopt);

// The timestamp text a reader rebuilds from the packet written with ts_text:
// the base64url of its first 6 bytes (ts_text itself when it has 8
// characters, the canonical form, left for the writer to check); none when
// the writer would refuse it.
std::optional<std::string> packet_ts_text(std::string_view ts_text);

struct PacketHeader {
    uint8_t cmd = 0;
    uint8_t base_cmd = 0;
    bool secure = false;
    uint8_t route_count = 0;
    size_t tid_offset = 0;
    uint32_t source_aid = 0;
    uint8_t tid = 0;
    uint64_t timestamp_raw = 0;
    bool crc16_ok = false;
};

enum class HeaderStatus { kTooShort, kIncomplete, kOk };

// Reads the header and verifies the packet check; a mismatch is reported in
// crc16_ok, not refused.
HeaderStatus parse_header(std::string_view packet, PacketHeader& h) noexcept;

// The body: from 9 + 4r up to the last 3 bytes (call only after kOk).
inline std::string_view packet_body(std::string_view packet, const PacketHeader& h) noexcept {
    size_t start = h.tid_offset + 7;
    return packet.substr(start, packet.size() - 3 - start);
}

}  // namespace qv
