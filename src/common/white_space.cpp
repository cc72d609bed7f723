#include "common/white_space.hpp"

namespace qv {
namespace {

// The White_Space property of the Unicode character database.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character of `len` bytes at p (already known to be UTF-8).
char32_t decode_at(const unsigned char* p, size_t len) noexcept {
    switch (len) {
        case 1: return p[0];
        case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                   (p[3] & 0x3F);
    }
}

// Length of the character a lead byte starts; 0 for a continuation byte, so
// that stray bytes never read as white space.
size_t lead_length(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    return 2;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t len = lead_length(p[b]);
        if (len == 0 || len > e - b || !is_white_space(decode_at(p + b, len))) break;
        b += len;
    }
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (p[start] & 0xC0) == 0x80 && e - start < 4) --start;
        size_t len = e - start;
        if (lead_length(p[start]) != len || !is_white_space(decode_at(p + start, len))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

}  // namespace qv
