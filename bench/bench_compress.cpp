// Fact compression and decomposition of a typical three-reading fact.
#include <benchmark/benchmark.h>

#include <bit>
#include <string>

#include "compress/compressor_config.hpp"
#include "compress/fact_compress.hpp"
#include "compress/fact_decompose.hpp"

namespace {

// Appends v as four bytes, most significant first, so 0x01020304 pushes 01 02 03 04.
void put_u32(std::string& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
// Writes a length-prefixed string: the four-byte size from put_u32, then the bytes, so "n7"
// becomes 00 00 00 02 'n' '7'.
void put_text(std::string& b, std::string_view s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b += s;
}
void put_f64(std::string& b, double v) {
    // The double's bit pattern goes out in eight bytes, most significant first, in the same byte
    // order put_u32 uses.
    uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(bits >> s));
}

// Builds a blob in the layout compressor_parse_config reads: the header values 4 and 1, then a
// count of 4 unit pairs, then a count of 3 state pairs, each pair two length-prefixed strings. The
// parse result is dereferenced without a check.
qv::Compressor bench_compressor() {
    std::string cfg;
    put_u32(cfg, 4);
    cfg.push_back(1);
    const std::pair<const char*, const char*> units[] = {{"degc", "Cel"}, {"kwh", "kWh"}, {"pa", "Pa"}, {"%rh", "%RH"}};
    const std::pair<const char*, const char*> states[] = {{"ok", "OK"}, {"warn", "W"}, {"fault", "F"}};
    put_u32(cfg, 4);
    for (auto [k, v] : units) put_text(cfg, k), put_text(cfg, v);
    put_u32(cfg, 3);
    for (auto [k, v] : states) put_text(cfg, k), put_text(cfg, v);
    return *qv::compressor_parse_config(cfg);
}

// Ids of two bytes; one state and unit found in the maps, one folded and
// found, one absent; values with four decimals.
std::string bench_fact() {
    std::string b;
    put_text(b, "n7");
    put_text(b, "ok");
    put_f64(b, 1700000000.123);
    // The reading count must equal the three rows written below.
    put_u32(b, 3);
    const struct {
        const char* id;
        const char* s;
        double v;
        const char* u;
    } readings[] = {{"t1", "OK", 21.5123, "DegC"}, {"h1", "Warn", 48.0042, "%rh"}, {"p2", "idle", 1013.2501, "hPa"}};
    for (const auto& r : readings) {
        put_text(b, r.id);
        put_text(b, r.s);
        put_f64(b, r.v);
        put_text(b, r.u);
    }
    for (int i = 0; i < 3; ++i) put_u32(b, 0xFFFFFFFFu);
    return b;
}

void BM_FactCompress(benchmark::State& state) {
    const qv::Compressor c = bench_compressor();
    const std::string fact = bench_fact();
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so after the first call the compressor appends
        // into memory it already holds; the fresh-output benchmark below measures what this saves.
        out.clear();
        benchmark::DoNotOptimize(qv::fact_compress(c, fact, out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FactCompress);

// The same with a fresh output string per fact, as the export does.
void BM_FactCompressFreshOutput(benchmark::State& state) {
    const qv::Compressor c = bench_compressor();
    const std::string fact = bench_fact();
    for (auto _ : state) benchmark::DoNotOptimize(qv::fact_compress(c, fact));
}
BENCHMARK(BM_FactCompressFreshOutput);

void BM_FactDecompose(benchmark::State& state) {
    // The compressed text is made once, outside the timed loop, and d is reused across calls, so
    // only decomposition is timed.
    const std::string text = *qv::fact_compress(bench_compressor(), bench_fact());
    qv::DecomposedFact d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::fact_decompose(text, d));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FactDecompose);

// A unit with a long numeric prefix: the prefix search is linear in its length.
void BM_EncodeUnitLongNumber(benchmark::State& state) {
    const qv::Compressor c = bench_compressor();
    // For a range of 16 the unit is sixteen '7's followed by ".5e-3x"; the range steps by 4 from
    // 16 to 16384, and SetComplexityN lets the library fit the times to O(n).
    const std::string unit = std::string(static_cast<size_t>(state.range(0)), '7') + ".5e-3x";
    std::string out;
    for (auto _ : state) {
        out.clear();
        qv::encode_unit(c, unit, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeUnitLongNumber)->RangeMultiplier(4)->Range(16, 16384)->Complexity(benchmark::oN);

}  // namespace
