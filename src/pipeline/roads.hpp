#pragma once
// The three roads through the library, each in one call. Every road returns
// the answer bytes (a packet, a JSON answer or a fixed error text) or nothing
// (a failure without a text); the exports apply the output rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.hpp"

namespace qv {

// Sender: a FusionRunReq in, a wire packet out.
std::optional<std::string> fusion_run(std::string_view request);

// Receiver: a FusionDecompressReq in, the fact as a compact JSON object out.
std::optional<std::string> fusion_decompress(std::string_view request);

// Batch: `items` holds the BatchItem records (and anything after them);
// `root` is empty when there is no registry root.
std::optional<std::string> pipeline_batch(const Compressor& compressor, uint64_t ctx_id, std::string_view root,
                                          uint32_t item_count, std::string_view items);

// Batch receiver: ctx_id, flags, count, root and length-prefixed packets in;
// the count and one length-prefixed decompress answer per packet out.
std::optional<std::string> pipeline_receive_batch(std::string_view request);

}  // namespace qv
