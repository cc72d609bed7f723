#pragma once
// The string field shared by the configuration and fact blobs: a 32-bit
// length, that many bytes, and the bytes must be UTF-8.
#include <cstdint>
#include <string_view>

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"

namespace qv {

inline bool read_text_field(ByteReader& r, std::string_view& out) {
    return r.lp_bytes(out) && utf8_valid(out);
}

// The same with the absent marker: a length of 0xFFFFFFFF is no field at all.
inline constexpr uint32_t kAbsentText = 0xFFFFFFFFu;
inline bool read_optional_text_field(ByteReader& r, std::string_view& out, bool& present) {
    uint32_t len = 0;
    if (!r.u32(len)) return false;
    present = len != kAbsentText;
    if (!present) return true;
    return r.bytes(len, out) && utf8_valid(out);
}

}  // namespace qv
