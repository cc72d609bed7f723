// Run requests. Requests naming a registry root are skipped: the fuzzer must
// not write files wherever a generated path points. A refused request gets
// its exact text and creates no context; an accepted one yields a sound packet
// from the right source whose full body is the raw input.
#include <cstdint>
#include <string>

#include "compress/fact_decompose.hpp"
#include "fuzz_util.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/records.hpp"
#include "pipeline/source_id.hpp"
#include "quandralveth_dicore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto req = qv::parse_run_request(fuzz_view(data, size));
    if (req && !req->registry_root.empty()) return 0;
    if (fuzz_every(4096)) qv::context_cache_clear();  // learnt templates never go away
    const size_t contexts = qv::context_cache_size();
    std::string_view out;
    const int32_t n = fuzz_call(qv_fusion_run_json_v1, fuzz_view(data, size), out);
    if (size == 0) {
        QV_FUZZ_CHECK(n == 0);
        return 0;
    }
    if (!req) {
        QV_FUZZ_CHECK(out == R"({"error":"invalid_json"})");
        QV_FUZZ_CHECK(qv::context_cache_size() == contexts);
        return 0;
    }
    const auto fact = qv::fact_decompose(req->raw_input);
    if (!fact) {
        QV_FUZZ_CHECK(out == R"({"error":"auto_decompose_failed"})");
        QV_FUZZ_CHECK(qv::context_cache_size() == contexts);
        return 0;
    }
    QV_FUZZ_CHECK(n >= 0);
    // Only a time text that cannot go into a packet gives none, and such a call leaves no trace.
    QV_FUZZ_CHECK((n == 0) == !qv::packet_timestamp_ok(fact->ts));
    if (n == 0) {
        QV_FUZZ_CHECK(qv::context_cache_size() == contexts);
        return 0;
    }
    qv::PacketHeader h;
    QV_FUZZ_CHECK(qv::parse_header(out, h) == qv::HeaderStatus::kOk && h.crc16_ok && h.route_count == 1);
    const uint32_t aid = req->src_aid ? *req->src_aid : qv::source_id_from_prefix(req->raw_input);
    QV_FUZZ_CHECK(h.source_aid == aid && h.tid >= 24);
    QV_FUZZ_CHECK(h.cmd == 63 || h.cmd == 127 || h.cmd == 170);
    if (h.cmd == 63) QV_FUZZ_CHECK(qv::packet_body(out, h) == req->raw_input);
    if (h.cmd == 127) QV_FUZZ_CHECK(qv::packet_body(out, h).empty());
    return 0;
}
