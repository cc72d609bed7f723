#pragma once
// An immutable compressor: standardisation maps keyed by ASCII-folded text,
// the value scale (10^precision) and the seconds-to-milliseconds flag.
#include <cstdint>
#include <string>

#include "common/hash.hpp"

namespace qv {

struct Compressor {
    StringMap<std::string> unit_map;
    StringMap<std::string> state_map;
    int64_t scale = 1;
    bool ts_to_ms = false;
};

}  // namespace qv
