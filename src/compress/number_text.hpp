#pragma once
// Reading values as base62 integers.
#include <cstdint>
#include <string>

namespace qv {

// The integer a value is written as. Scaled: x * scale rounded to the nearest
// integer, a tie (within 1e-12 of one half) going to the even neighbour, and
// infinities and NaN giving 0. Not scaled: x truncated toward zero, NaN giving
// 0. Both saturate at the signed 64-bit range.
int64_t number_integer(double x, int64_t scale, bool scaled) noexcept;

// Appends the signed base62 text of number_integer(x, scale, scaled).
void encode_number(double x, int64_t scale, bool scaled, std::string& out);

// Truncation toward zero with saturation; NaN gives 0.
int64_t saturate_i64(double x) noexcept;

}  // namespace qv
