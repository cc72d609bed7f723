#pragma once
// Lookup keys are folded on the ASCII letters A-Z only; every other byte,
// multi-byte characters included, is kept as it is.
#include <cstddef>
#include <string_view>

namespace qv {

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool has_ascii_upper(std::string_view s) noexcept {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// Writes s.size() folded bytes to dst.
inline void ascii_fold_into(std::string_view s, char* dst) noexcept {
    for (size_t i = 0; i < s.size(); ++i) dst[i] = ascii_lower(s[i]);
}

// Whether s, folded, equals `lower` (given already folded).
inline bool ascii_equals_folded(std::string_view s, std::string_view lower) noexcept {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != lower[i]) return false;
    return true;
}

}  // namespace qv
