#include "pipeline/batch_request.hpp"

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"

namespace qv {

std::optional<BatchRequest> parse_batch_request(std::string_view in) noexcept {
    ByteReader r(in);
    BatchRequest req;
    uint32_t root_len = 0;
    if (!r.u64(req.compressor) || !r.u64(req.ctx_id) || !r.u32(req.item_count) || !r.u32(root_len) ||
        !r.bytes(root_len, req.root))
        return std::nullopt;
    // A root that is not text names no directory: the batch runs without files.
    if (!utf8_valid(req.root)) req.root = {};
    req.items = in.substr(r.pos());
    return req;
}

}  // namespace qv
