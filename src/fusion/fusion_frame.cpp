/*
 * Writes and parses the fusion frame: a 10-byte header of cmd (1 byte), tid (4), flags (1) and
 * payload length (4), then the payload.
 */
#include "fusion/fusion_frame.hpp"

#include <cstring>

#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"

namespace qv {

void fusion_frame_write_header(char* out, uint8_t cmd, uint32_t tid, uint8_t flags, uint32_t payload_len) noexcept {
    // Each store returns the pointer just past what it wrote, so the fields land back to back.
    out = store_u8(out, cmd);
    out = store_u32(out, tid);
    out = store_u8(out, flags);
    store_u32(out, payload_len);
}

std::optional<std::string> fusion_frame_write(uint8_t cmd, uint32_t tid, uint8_t flags, std::string_view payload) {
    if (payload.size() > UINT32_MAX) return std::nullopt;
    std::string out(kFrameHeaderSize + payload.size(), '\0');
    fusion_frame_write_header(out.data(), cmd, tid, flags, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
    return out;
}

std::optional<FusionFrame> fusion_frame_parse(std::string_view bytes) {
    ByteReader rd(bytes);
    FusionFrame f;
    // lp_bytes reads the 4-byte length and then exactly that many bytes, which the payload views.
    if (!rd.u8(f.cmd) || !rd.u32(f.tid) || !rd.u8(f.flags) || !rd.lp_bytes(f.payload)) return std::nullopt;
    return f;
}

}  // namespace qv
