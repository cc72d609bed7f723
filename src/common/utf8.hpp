#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {

bool utf8_valid_full(std::string_view s) noexcept;

// The one UTF-8 check of the library (strict: no overlongs, surrogates or code
// points above U+10FFFF). Fields are short and nearly always ASCII, which is
// UTF-8 as it stands; a word-wise look at the high bits spares the full check.
inline bool utf8_valid(std::string_view s) noexcept {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0 || utf8_valid_full(s);
}

}  // namespace qv
