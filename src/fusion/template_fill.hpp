#pragma once
// Rebuilding a fact text from a template: the time replaces the first "{TS}",
// then each value in turn replaces the earliest 0x01 byte of the text built so
// far (so a 0x01 inside the time or an earlier value is hit before the
// signature's own placeholders).
#include <optional>
#include <string>
#include <string_view>

#include "fusion/aid_registry.hpp"

namespace qv {

// None when the signature has no "{TS}" or the text runs out of 0x01 bytes
// before the values do. Placeholders left over stay in the text.
std::optional<std::string> template_fill(std::string_view sig, std::string_view ts, const Values& values);

}  // namespace qv
