#pragma once
// The two marks of a template: where the time goes, and where each value goes.
#include <string_view>

namespace qv {

inline constexpr std::string_view kTsMarker = "{TS}";
inline constexpr char kValueMarker = '\x01';

}  // namespace qv
