// Batch receiver requests. Each run takes two fresh contexts: the batch runs
// on one, and every packet it reached is then decompressed one by one on the
// other (with the fact check when flag bit 0 asks for it), whose answers its
// entries must equal byte for byte. Requests with a
// usable root are skipped. The answer repeats the count and holds one entry
// per packet (fewer only when the request ends inside a packet, and then the
// last entry is empty).
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/utf8.hpp"
#include "fuzz_util.hpp"
#include "pipeline/context_cache.hpp"
#include "quandralveth_dicore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t next_ctx = 1'000'000'000;
    if (fuzz_every(4096)) qv::context_cache_clear();
    const uint64_t batch_ctx = ++next_ctx, single_ctx = ++next_ctx;
    std::string in(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < 8 && i < in.size(); ++i) in[i] = static_cast<char>(batch_ctx >> (56 - 8 * i));

    bool refused = in.size() < 20;
    uint32_t count = 0;
    std::vector<std::string_view> packets;  // the complete ones, in order
    bool truncated = false;
    uint32_t flags = 0;
    if (!refused) {
        qv::ByteReader r(in);
        uint64_t ctx = 0;
        uint32_t root = 0;
        QV_FUZZ_CHECK(r.u64(ctx) && r.u32(flags) && r.u32(count) && r.u32(root));
        std::string_view root_bytes;
        refused = (flags & ~1u) != 0 || !r.bytes(root, root_bytes);
        if (!refused && !root_bytes.empty() && qv::utf8_valid(root_bytes)) return 0;
        for (uint32_t i = 0; !refused && i < count; ++i) {
            std::string_view p;
            if (!r.lp_bytes(p)) {
                truncated = true;
                break;
            }
            packets.push_back(p);
        }
    }
    std::string_view out;
    const int32_t n = fuzz_call(qv_pipeline_receive_batch_v1, in, out);
    QV_FUZZ_CHECK(n >= 0);
    QV_FUZZ_CHECK((n == 0) == refused);
    if (n == 0) return 0;
    const std::string answer(out);

    qv::ByteReader r(answer);
    uint32_t echoed = 0;
    QV_FUZZ_CHECK(r.u32(echoed) && echoed == count);
    size_t entries = 0;
    bool last_empty = false;
    while (!r.at_end()) {
        std::string_view e;
        QV_FUZZ_CHECK(r.lp_bytes(e));
        last_empty = e.empty();
        if (entries < packets.size()) {
            const std::string req = "{\"ctx_id\":" + std::to_string(single_ctx) + ",\"packet_b64\":\"" +
                                    qv::base64_std_encode(packets[entries]) + "\"" +
                                    ((flags & 1u) ? ",\"fact_check\":true}" : "}");
            std::string_view single;
            const int32_t m = fuzz_call(qv_fusion_decompress_json_v1, req, single);
            QV_FUZZ_CHECK(m >= 0);
            QV_FUZZ_CHECK(e == single);
        }
        ++entries;
    }
    if (truncated) {
        QV_FUZZ_CHECK(entries == packets.size() + 1 && last_empty);
    } else {
        QV_FUZZ_CHECK(entries == count);
    }
    return 0;
}
