#pragma once
// Building a Compressor from its configuration blob.
#include <optional>
#include <string_view>

#include "compress/compressor.hpp"

namespace qv {

inline constexpr uint32_t kMaxPrecision = 18;

// Big-endian layout: precision (u32, at most 18), ts_to_ms flag (u8), then the
// unit pairs and the state pairs, each list a u32 count followed by key and
// value strings. Keys are stored ASCII-folded; a later pair replaces an
// earlier one with the same folded key. Nothing may follow the last pair.
std::optional<Compressor> compressor_parse_config(std::string_view config);

}  // namespace qv
