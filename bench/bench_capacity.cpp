// The sender's road for a source whose every fact is a new template (a counter
// in its state), with a registry root: the cost of one call after N templates.
// Ids recycle within the wire's 232, so the registry and its file stay the same
// size and the cost must not grow with N.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/base64.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "quandralveth_dicore.h"

namespace {

std::string request(uint64_t ctx, const std::string& root, uint64_t n) {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"5;door.opened_" + std::to_string(n) +
           ".AYvP5WgA|t1>ok.Cel:" + std::to_string(n % 97) + "|\",\"registry_root\":\"" + root + "\"}";
}

bool send(uint64_t ctx, const std::string& root, uint64_t n, uint8_t* out, size_t cap) {
    const std::string req = request(ctx, root, n);
    return qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out, cap) > 0;
}

void BM_RunNewTemplateAfterN(benchmark::State& state) {
    static uint64_t next_ctx = 0xCA9A0000;
    const uint64_t ctx = ++next_ctx;
    char tmpl[] = "/tmp/qv-bench-capacity-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    uint8_t out[512];
    const uint64_t before = static_cast<uint64_t>(state.range(0));
    for (uint64_t n = 0; n < before; ++n) {
        if (!send(ctx, root, n, out, sizeof out)) {
            state.SkipWithError("no packet while filling");
            return;
        }
    }
    uint64_t n = before;
    for (auto _ : state) {
        if (!send(ctx, root, n++, out, sizeof out)) {
            state.SkipWithError("no packet");
            break;
        }
    }
    std::error_code ec;
    uintmax_t file_bytes = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file()) file_bytes += e.file_size();
    state.counters["file_bytes"] = static_cast<double>(file_bytes);
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_RunNewTemplateAfterN)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

long rss_bytes() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

bool receive(uint64_t ctx, const std::string& packet, uint8_t* out, size_t cap) {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                            qv::base64_std_encode(packet) + "\"}";
    return qv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out, cap) > 0;
}

// What a receiver holds for one source whose 256 ids are all bound (the most a
// source can name), with facts of 3 readings; then the same after every id was
// rebound 40 times more (10240 full packets), which must hold no more. Reported
// as the RSS growth per context over many contexts, and as the bytes of the
// signature and value strings held per context.
void BM_ReceiverMemoryAt256Templates(benchmark::State& state) {
    constexpr int kContexts = 100;
    static uint64_t next_ctx = 0xCB000000;
    uint8_t out[4096];
    const int rounds = static_cast<int>(state.range(0));
    double rss_per_context = 0, strings_per_context = 0, templates = 0;
    for (auto _ : state) {
        const long before = rss_bytes();
        uint64_t first = next_ctx + 1;
        for (int c = 0; c < kContexts; ++c) {
            const uint64_t ctx = ++next_ctx;
            for (int round = 0; round < rounds; ++round) {
                for (int tid = 0; tid < 256; ++tid) {
                    const std::string text = "5;station_" + std::to_string(round * 256 + tid) +
                                             ".ok.AYvP5WgA|pr>ok.hPa:4gfK1|tp>ok.Cel:w7e|wd>ok.m/s:1Ae|";
                    if (!receive(ctx, *qv::packet_write(63, 5, static_cast<uint32_t>(tid), "AYvP5WgA", text), out,
                                 sizeof out)) {
                        state.SkipWithError("packet refused");
                        return;
                    }
                }
            }
        }
        rss_per_context = static_cast<double>(rss_bytes() - before) / kContexts;
        auto ctx = qv::context_lookup(first);
        std::lock_guard lock(ctx->mu);
        const auto& r = ctx->registries.at(5);
        size_t bytes = 0;
        for (const auto& [sig, tid] : r.sig_to_tid) bytes += sig.size();
        for (const auto& [tid, sig] : r.tid_to_sig) bytes += sig.size();
        for (const auto& [tid, vals] : r.last_vals)
            for (const auto& v : vals) bytes += v.size();
        strings_per_context = static_cast<double>(bytes);
        templates = static_cast<double>(r.sig_to_tid.size());
    }
    state.counters["rss_bytes_per_context"] = rss_per_context;
    state.counters["string_bytes_per_context"] = strings_per_context;
    state.counters["signatures_held"] = templates;
}
BENCHMARK(BM_ReceiverMemoryAt256Templates)->Arg(1)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
