#pragma once
// Data command codes: full 63, heartbeat 127, differential 170; each secure
// variant is its base code plus one.
#include <cstdint>

namespace qv {

inline constexpr uint8_t kCmdFull = 63;
inline constexpr uint8_t kCmdHeartbeat = 127;
inline constexpr uint8_t kCmdDiff = 170;

constexpr bool cmd_is_data(uint8_t c) noexcept {
    return c == 63 || c == 64 || c == 127 || c == 128 || c == 170 || c == 171;
}
constexpr uint8_t cmd_normalize_data(uint8_t c) noexcept {
    return (c == 64 || c == 128 || c == 171) ? static_cast<uint8_t>(c - 1) : c;
}
constexpr uint8_t cmd_secure_variant(uint8_t c) noexcept {
    return (c == 63 || c == 127 || c == 170) ? static_cast<uint8_t>(c + 1) : c;
}
constexpr bool cmd_is_secure(uint8_t c) noexcept { return c == 64 || c == 128 || c == 171; }

}  // namespace qv
