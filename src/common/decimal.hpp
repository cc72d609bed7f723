#pragma once
// Unsigned 32-bit decimal text, as source ids and template names are written.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Digits only, optionally after one "+", nothing around them; leading zeros
// are allowed. None when empty, not digits or above 4294967295.
inline std::optional<uint32_t> parse_u32_decimal(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace qv
