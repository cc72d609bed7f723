#pragma once
// The batch request's fixed header: compressor handle, context id, item count,
// registry root; the items follow it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct BatchRequest {
    uint64_t compressor = 0;
    uint64_t ctx_id = 0;
    uint32_t item_count = 0;
    std::string_view root;   // empty when there is none or it is not UTF-8
    std::string_view items;  // everything after the root
};

// None when the header or the root runs past the end.
std::optional<BatchRequest> parse_batch_request(std::string_view in) noexcept;

}  // namespace qv
