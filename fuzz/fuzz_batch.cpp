// Batch requests. The handle field is pointed at a live compressor unless the
// input's first byte asks otherwise; requests with a usable root are skipped.
// Bit 1 of the first byte sends the request through the flags extension with
// the fact check on, bit 2 with a flag it does not know (always refused).
// The answer repeats the count and holds one entry per item (fewer only when
// the request ends inside an item, and then the last entry is empty); every
// entry that is not empty is a sound packet from that item's source.
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"
#include "common/utf8.hpp"
#include "fuzz_util.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "quandralveth_dicore.h"

namespace {

int32_t batch_checked(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_pipeline_batch_flags_v1(1, in, in_len, out, out_cap);
}
int32_t batch_unknown_flag(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_pipeline_batch_flags_v1(1u << 5, in, in_len, out, out_cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint64_t handle = [] {
        const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return qv_compressor_create_v1(cfg, sizeof cfg);
    }();
    if (fuzz_every(4096)) qv::context_cache_clear();
    std::string in(reinterpret_cast<const char*>(data), size);
    uint32_t count = 0;
    std::vector<uint32_t> aids;  // of the complete items, in order
    bool truncated = false;
    if (in.size() >= 24) {
        if (data[0] & 1) qv::store_u64(in.data(), handle);
        qv::ByteReader r(in);
        uint64_t skip = 0;
        uint32_t root = 0;
        QV_FUZZ_CHECK(r.u64(skip) && r.u64(skip) && r.u32(count) && r.u32(root));  // 24 bytes are there
        std::string_view root_bytes;
        if (r.bytes(root, root_bytes) && !root_bytes.empty() && qv::utf8_valid(root_bytes)) return 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t aid = 0, n = 0;
            uint8_t flag = 0;
            std::string_view fact;
            if (!r.u32(aid) || !r.u8(flag) || !r.u32(n) || !r.bytes(n, fact)) {
                truncated = true;
                break;
            }
            aids.push_back(aid);
        }
    }
    const size_t contexts = qv::context_cache_size();
    std::string_view out;
    const uint8_t route = size > 0 ? data[0] : 0;
    const bool refused_flag = (route & 4) != 0;
    const int32_t n = fuzz_call(refused_flag ? batch_unknown_flag : (route & 2) ? batch_checked : qv_pipeline_batch_v1,
                                in, out);
    QV_FUZZ_CHECK(n >= 0);
    QV_FUZZ_CHECK(!refused_flag || n == 0);
    if (n == 0) {
        QV_FUZZ_CHECK(qv::context_cache_size() == contexts);
        return 0;
    }
    QV_FUZZ_CHECK(in.size() >= 24);
    qv::ByteReader r(out);
    uint32_t echoed = 0, len = 0;
    std::string_view p;
    QV_FUZZ_CHECK(r.u32(echoed) && echoed == count);
    size_t entries = 0;
    bool last_empty = false;
    while (!r.at_end()) {
        QV_FUZZ_CHECK(r.u32(len) && r.bytes(len, p));
        last_empty = len == 0;
        if (len > 0) {
            QV_FUZZ_CHECK(entries < aids.size());
            qv::PacketHeader h;
            QV_FUZZ_CHECK(qv::parse_header(p, h) == qv::HeaderStatus::kOk && h.crc16_ok);
            QV_FUZZ_CHECK(h.route_count == 1 && h.source_aid == aids[entries]);
        }
        ++entries;
    }
    if (truncated) {
        QV_FUZZ_CHECK(entries == aids.size() + 1 && last_empty);
    } else {
        QV_FUZZ_CHECK(entries == count);
    }
    return 0;
}
