// JSON pipeline records, context cache and registry files.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pipeline/context_cache.hpp"
#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "support/temp_dir.hpp"

namespace {

// A typical run request, about 150 bytes.
const std::string kRunRequest =
    R"({"ctx_id":12345,"raw_input":"42;dev-7|ok|AAGUx2bQ|t=\u0001C,h=\u0001pct,p=\u0001hPa","strategy":"auto",)"
    R"("src_aid":42,"registry_root":"/var/lib/qv/reg"})";

void BM_ParseRunRequest(benchmark::State& state) {
    for (auto _ : state) {
        auto req = qv::parse_run_request(kRunRequest);
        benchmark::DoNotOptimize(req);
    }
    // The request size is reported so times can be read per byte.
    state.counters["bytes"] = static_cast<double>(kRunRequest.size());
}
BENCHMARK(BM_ParseRunRequest);

void BM_ParseDecompressRequest(benchmark::State& state) {
    const std::string req =
        R"({"ctx_id":12345,"packet_b64":"P8AAAAAqGAABlMdm0ABjdGVtcD0yMS41O2h1bT00MEAtGw==","registry_root":"/var/lib/qv/reg"})";
    for (auto _ : state) {
        auto r = qv::parse_decompress_request(req);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseDecompressRequest);

// A cached key among 2048 cached entries, on the wall clock (the index moves
// at most once a second per entry).
void BM_ContextLookupCached2048(benchmark::State& state) {
    // Clearing and restoring the default clock keeps earlier benchmarks' entries and any test
    // clock out of this run.
    qv::context_cache_clear();
    qv::context_cache_set_clock(nullptr);
    // Keys 1 through the capacity fill the cache exactly, and the random keys below fall in that
    // same range, so every timed lookup is a hit.
    for (uint64_t k = 1; k <= qv::kContextCacheCapacity; ++k) qv::context_lookup(k);
    std::vector<uint64_t> keys(4096);
    std::mt19937_64 rng(3);
    for (auto& k : keys) k = 1 + rng() % qv::kContextCacheCapacity;
    size_t i = 0;
    for (auto _ : state) {
        auto ctx = qv::context_lookup(keys[i++ & 4095]);
        benchmark::DoNotOptimize(ctx.get());
    }
    state.counters["entries"] = static_cast<double>(qv::context_cache_size());
    // Clearing afterwards leaves an empty cache for the benchmarks that follow.
    qv::context_cache_clear();
}
BENCHMARK(BM_ContextLookupCached2048);

uint64_t g_ticking_now = 1'700'000'000;
// Each call returns one second more than the last, so every lookup sees a new time.
uint64_t ticking_clock() { return ++g_ticking_now; }

// The same with a clock that advances on every lookup, so every hit moves
// its entry in the last-use index (the worst case for the index).
void BM_ContextLookupCached2048EverySecond(benchmark::State& state) {
    qv::context_cache_clear();
    qv::context_cache_set_clock(&ticking_clock);
    for (uint64_t k = 1; k <= qv::kContextCacheCapacity; ++k) qv::context_lookup(k);
    std::vector<uint64_t> keys(4096);
    std::mt19937_64 rng(4);
    for (auto& k : keys) k = 1 + rng() % qv::kContextCacheCapacity;
    size_t i = 0;
    for (auto _ : state) {
        // Stay well inside the hour so nothing expires.
        if ((i & 1023) == 0) {
            // i starts at 0, so the first iteration refills too; the fill itself ticks the clock
            // once per key, and resetting it first keeps the elapsed time to the capacity plus at
            // most 1024 ticks before the next refill.
            state.PauseTiming();
            qv::context_cache_clear();
            g_ticking_now = 1'700'000'000;
            for (uint64_t k = 1; k <= qv::kContextCacheCapacity; ++k) qv::context_lookup(k);
            state.ResumeTiming();
        }
        auto ctx = qv::context_lookup(keys[i++ & 4095]);
        benchmark::DoNotOptimize(ctx.get());
    }
    qv::context_cache_clear();
    // Restores the default clock so later benchmarks do not inherit the ticking one.
    qv::context_cache_set_clock(nullptr);
}
BENCHMARK(BM_ContextLookupCached2048EverySecond);

// Ten templates with ids 24 to 33, each with six stored values, entered into both maps.
qv::AidRegistry registry_10x6() {
    qv::AidRegistry r;
    for (uint32_t t = 24; t < 34; ++t) {
        // The "#" plus the id makes the ten signatures differ. The literal is split where a hex
        // escape is followed by C or d, which are hex digits and would otherwise be read into the
        // escape.
        std::string sig = "dev-7|ok|{TS}|t=\x01" "C,h=\x01pct,p=\x01hPa,w=\x01ms,d=\x01" "deg,r=\x01mm#" + std::to_string(t);
        r.sig_to_tid[sig] = t;
        r.tid_to_sig[t] = sig;
        r.last_vals[t] = {"1A", "2Bx", "G7a", "0", "zz", "12345"};
    }
    // next_tid is one past the last bound id.
    r.next_tid = 34;
    return r;
}

void BM_RegistrySerialise10x6(benchmark::State& state) {
    qv::AidRegistry r = registry_10x6();
    size_t size = 0;
    for (auto _ : state) {
        std::string text = qv::registry_serialise(r, 42);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Records the size of the last serialised text for aid 42.
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RegistrySerialise10x6);

void BM_RegistrySave10x6(benchmark::State& state) {
    const qv_test::TempDir dir("qv_bench");
    const std::string& root = dir.path();
    qv::Registries regs;
    regs[42] = registry_10x6();
    // Each iteration writes the same registry under the same root, so the timing covers repeated
    // rewrites of one file.
    for (auto _ : state) qv::registry_save(regs, 42, root);
}
BENCHMARK(BM_RegistrySave10x6);

void BM_RegistryLoad10x6(benchmark::State& state) {
    const qv_test::TempDir dir("qv_bench");
    const std::string& root = dir.path();
    qv::Registries regs;
    regs[42] = registry_10x6();
    // Saved once outside the loop; each iteration loads into a fresh Registries, so every load
    // starts from an empty map instead of from the previous result.
    qv::registry_save(regs, 42, root);
    for (auto _ : state) {
        qv::Registries fresh;
        qv::registry_load(fresh, 42, root);
        benchmark::DoNotOptimize(fresh);
    }
}
BENCHMARK(BM_RegistryLoad10x6);

}  // namespace
