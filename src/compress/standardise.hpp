#pragma once
// Standardisation of state and unit texts through a compressor's maps.
#include <string>
#include <string_view>

#include "common/hash.hpp"

namespace qv {

// Looks the ASCII-folded text up in the map: the stored value when found,
// otherwise the text itself, unfolded. The result views either the map's value
// or `text`, so it lives as long as both do. Texts of up to 128 bytes are
// folded on the stack; nothing is allocated for them.
std::string_view standardise_text(const StringMap<std::string>& map, std::string_view text);

}  // namespace qv
