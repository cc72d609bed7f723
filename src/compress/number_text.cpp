/*
 * Turns reading values into the integers that are written in base62, with saturate_i64 guarding
 * every double-to-integer cast.
 */
#include "compress/number_text.hpp"

#include <cmath>
#include <limits>

#include "packet/base62.hpp"

namespace qv {

int64_t saturate_i64(double x) noexcept {
    if (std::isnan(x)) return 0;
    // 2^63 is the first double above the int64 range; -2^63 itself fits, so only values below it
    // saturate.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

int64_t number_integer(double x, int64_t scale, bool scaled) noexcept {
    if (!scaled) return saturate_i64(x);
    const double y = x * static_cast<double>(scale);
    if (!std::isfinite(y)) return 0;
    const double f = std::floor(y);
    const int64_t i = saturate_i64(f);
    const double d = y - f;
    // Beyond 2^53 every double is whole, so d is 0 wherever i saturated and
    // i + 1 cannot overflow.
    if (d < 0.499999999999) return i;
    if (d > 0.500000000001) return i + 1;
    // Example with scale 10: 0.25 gives y 2.5, f 2 and d 0.5, a tie that keeps the even 2; 0.75
    // gives 7.5, and the odd 7 becomes 8.
    return (i & 1) == 0 ? i : i + 1;
}

void encode_number(double x, int64_t scale, bool scaled, std::string& out) {
    b62_append(out, number_integer(x, scale, scaled));
}

}  // namespace qv
