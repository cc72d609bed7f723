#pragma once
#include <string_view>

namespace qv {
// The one UTF-8 check of the library (strict: no overlongs, surrogates or code
// points above U+10FFFF).
bool utf8_valid(std::string_view s) noexcept;
}  // namespace qv
