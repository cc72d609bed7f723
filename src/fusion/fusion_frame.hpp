#pragma once
// The fusion frame: the encoder's decision as a small big-endian record
// (cmd, tid, flags, payload length, payload) that the pipeline turns into a
// packet and the apply export hands to its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr uint8_t kNewTemplate = 1, kValuesStored = 2, kFullBody = 4;
inline constexpr size_t kFrameHeaderSize = 10;

struct FusionFrame {
    uint8_t cmd = 0;
    uint32_t tid = 0;
    uint8_t flags = 0;
    std::string_view payload;  // a view into the parsed bytes, valid while they are
};

// Writes the 10 header bytes at out (which must have room for them).
void fusion_frame_write_header(char* out, uint8_t cmd, uint32_t tid, uint8_t flags,
                               uint32_t payload_len) noexcept;

// None when the payload does not fit its 32-bit length.
std::optional<std::string> fusion_frame_write(uint8_t cmd, uint32_t tid, uint8_t flags, std::string_view payload);

// None when the input is shorter than the header or than the payload it
// declares; bytes after the payload are ignored. The payload is not copied.
std::optional<FusionFrame> fusion_frame_parse(std::string_view bytes);

}  // namespace qv
