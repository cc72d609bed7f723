#pragma once
#include <cstdint>
#include <string_view>

namespace qv {

// The source id a raw fact text names before its first ";": white space
// trimmed, an optional "+", decimal digits only, at most 4294967295. Anything
// else, or no ";" at all, gives 0.
uint32_t source_id_from_prefix(std::string_view raw_input);

}  // namespace qv
