#pragma once
// Batch requests: compressor handle, context id, item count, registry root,
// then the items (source id, forced-full flag, the fact bytes), all big-endian.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_writer.hpp"

namespace qv_test {

struct BatchItem {
    uint32_t aid = 0;
    bool full = false;
    std::string fact;
};

inline std::string batch_item(uint32_t aid, bool full, std::string_view fact) {
    std::string r;
    qv::put_u32(r, aid);
    qv::put_u8(r, full ? 1 : 0);
    qv::put_u32(r, static_cast<uint32_t>(fact.size()));
    r += fact;
    return r;
}

// With raw items and a count of the caller's choice (which may disagree with them).
inline std::string batch_request(uint64_t compressor, uint64_t ctx, uint32_t count, std::string_view root,
                                 const std::vector<std::string>& raw_items = {}) {
    std::string r;
    qv::put_u64(r, compressor);
    qv::put_u64(r, ctx);
    qv::put_u32(r, count);
    qv::put_u32(r, static_cast<uint32_t>(root.size()));
    r += root;
    for (const auto& i : raw_items) r += i;
    return r;
}

inline std::string batch_request(uint64_t compressor, uint64_t ctx, std::string_view root,
                                 const std::vector<BatchItem>& items) {
    std::string r = batch_request(compressor, ctx, static_cast<uint32_t>(items.size()), root);
    for (const auto& i : items) r += batch_item(i.aid, i.full, i.fact);
    return r;
}

}  // namespace qv_test
