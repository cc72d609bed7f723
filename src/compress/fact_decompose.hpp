#pragma once
// Cutting compact fact text into its time text, its signature and its values.
// The signature is the text with the time replaced by "{TS}" and, in each
// reading piece "id>state.unit:value", the part after ">" replaced by
// 0x01 ":" 0x01; the two replaced texts go to vals in order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/template_marks.hpp"

namespace qv {

struct DecomposedFact {
    std::string ts;
    std::string sig;
    std::vector<std::string> vals;
};

// Everything up to the first ";" is a source prefix and is dropped. Fails when
// no "|" follows or no "." precedes that "|". Reuses out's buffers.
bool fact_decompose(std::string_view text, DecomposedFact& out);
std::optional<DecomposedFact> fact_decompose(std::string_view text);

// The byte layout handed to callers: u32 lengths of ts and sig, u32 count of
// vals, the bytes of ts and sig, then each value as u32 length and bytes (all
// big-endian). The input must be UTF-8. Fails like fact_decompose, and when a
// length does not fit 32 bits.
std::optional<std::string> decompose_layout(std::string_view text);

}  // namespace qv
