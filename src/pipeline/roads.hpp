#pragma once
// The three roads through the library, each in one call. Every road returns
// the answer bytes (a packet, a JSON answer or a fixed error text) or nothing
// (a failure without a text); the exports apply the output rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.hpp"
#include "compress/fact_decompose.hpp"
#include "fusion/aid_registry.hpp"
#include "fusion/fusion_frame.hpp"

namespace qv {

// Sender: a FusionRunReq in, a wire packet out.
std::optional<std::string> fusion_run(std::string_view request);

// Receiver: a FusionDecompressReq in, the fact as a compact JSON object out.
std::optional<std::string> fusion_decompress(std::string_view request);

// Batch: `items` holds the BatchItem records (and anything after them);
// `root` is empty when there is no registry root. With fact_check every
// packet carries the fact check in its body-check byte.
std::optional<std::string> pipeline_batch(const Compressor& compressor, uint64_t ctx_id, std::string_view root,
                                          uint32_t item_count, std::string_view items, bool fact_check = false);

// The body-check byte a sender writes for the frame it just encoded (under
// the context's lock): none for a full packet, whose body check already is
// its fact check, and when the template does not fill.
std::optional<uint8_t> sender_fact_check(const Registries& registries, uint32_t aid, const FusionFrame& frame,
                                         const DecomposedFact& fact);

// Batch receiver: ctx_id, flags, count, root and length-prefixed packets in;
// the count and one length-prefixed decompress answer per packet out.
std::optional<std::string> pipeline_receive_batch(std::string_view request);

}  // namespace qv
