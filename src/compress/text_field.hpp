#pragma once
// The string field shared by the configuration and fact blobs: a 32-bit
// length, that many bytes, and the bytes must be UTF-8.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"

namespace qv {

// Fact fields are short and nearly always ASCII, which is UTF-8 as it stands;
// a word-wise look at the high bits spares the full check a call per field.
inline bool text_is_utf8(std::string_view s) noexcept {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0 || utf8_valid(s);
}

inline bool read_text_field(ByteReader& r, std::string_view& out) {
    return r.lp_bytes(out) && text_is_utf8(out);
}

// The same with the absent marker: a length of 0xFFFFFFFF is no field at all.
inline constexpr uint32_t kAbsentText = 0xFFFFFFFFu;
inline bool read_optional_text_field(ByteReader& r, std::string_view& out, bool& present) {
    uint32_t len = 0;
    if (!r.u32(len)) return false;
    present = len != kAbsentText;
    if (!present) return true;
    return r.bytes(len, out) && text_is_utf8(out);
}

}  // namespace qv
