// Decompress requests as JSON text (roots skipped as for run requests). A
// request that does not read gets the invalid_json text and creates no
// context; every other answer is one strict JSON object.
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/json_reader.hpp"
#include "pipeline/records.hpp"
#include "quandralveth_dicore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto req = qv::parse_decompress_request(fuzz_view(data, size));
    if (req && !req->registry_root.empty()) return 0;
    if (fuzz_every(4096)) qv::context_cache_clear();
    const size_t contexts = qv::context_cache_size();
    std::string_view out;
    const int32_t n = fuzz_call(qv_fusion_decompress_json_v1, fuzz_view(data, size), out);
    if (size == 0) {
        QV_FUZZ_CHECK(n == 0);
        return 0;
    }
    if (!req) {
        QV_FUZZ_CHECK(out == R"({"error":"invalid_json"})");
        QV_FUZZ_CHECK(qv::context_cache_size() == contexts);
        return 0;
    }
    QV_FUZZ_CHECK(n > 0);
    const std::string answer(out);
    qv::JsonDocument doc;
    QV_FUZZ_CHECK(doc.parse(answer) && doc.root().is_object());
    return 0;
}
