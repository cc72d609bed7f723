#pragma once
// Unit codes: a unit text with an optional leading number, written as
// "number,unit" with the number possibly absorbed into a G/M/k/da symbol.
#include <string>
#include <string_view>

#include "compress/compressor.hpp"

namespace qv {

// Appends the unit code of u: "Z" for an empty or "unknown" unit, otherwise
// every "/"-separated piece coded on its own and joined with "/".
void encode_unit(const Compressor& c, std::string_view u, std::string& out);

// Length of the longest non-empty prefix of s that is a complete number:
// optional sign, then inf / infinity / nan in any case, or digits with an
// optional fraction ("1.", ".5", "1.5") and an optional exponent. 0 when no
// prefix is one. One pass over s.
size_t number_prefix_length(std::string_view s) noexcept;

// The value of a text accepted by number_prefix_length. Values beyond the
// double range become infinite, values below it zero (or subnormal, as IEEE
// rounding gives them).
double number_value(std::string_view number) noexcept;

}  // namespace qv
