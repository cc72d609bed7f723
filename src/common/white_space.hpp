#pragma once
#include <string_view>

namespace qv {

// s without characters of the Unicode White_Space property at either end.
// s is UTF-8; stray continuation bytes never read as white space.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace qv
