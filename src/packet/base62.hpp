#pragma once
// Signed base62 with the digits 0-9, a-z, A-Z (values 0 to 61), most
// significant digit first, "-" for negatives, "0" for zero.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr size_t kB62MaxLen = 12;  // "-" and 11 digits

// Writes the text (no NUL) to buf, which holds at least kB62MaxLen bytes; returns its length.
size_t b62_encode(int64_t value, char* buf) noexcept;
inline void b62_append(std::string& out, int64_t value) {
    char buf[kB62MaxLen];
    out.append(buf, b62_encode(value, buf));
}

// Digit value of a character, or -1.
int b62_digit(char c) noexcept;

// kWrapping accumulates modulo 2^64 with no length limit, as the exported
// decoder does; kChecked refuses results outside the signed 64-bit range.
enum class B62Range { kWrapping, kChecked };
bool b62_decode(std::string_view text, int64_t& value, B62Range range) noexcept;

}  // namespace qv
