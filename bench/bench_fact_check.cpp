// The fact check per packet: the sender streams the CRC over the template
// pieces and its stored values; the receiver takes the CRC of the text it
// rebuilt anyway. Fill-then-CRC is the plain way the sender would avoid.
#include <benchmark/benchmark.h>

#include <string>

#include "compress/fact_decompose.hpp"
#include "fusion/fact_check.hpp"
#include "fusion/template_fill.hpp"

namespace {

// An hourly weather fact as the replay sends it: six readings.
const std::string kText =
    "1;station.ok.AYvP5WgA|pressure>ok.hPa:2q8Qk|temperature>ok.Cel:1Bx4|wind>ok.m/s:a3k|"
    "precipitation>ok.mm:0|temp_max>ok.Cel:1Cf2|temp_min>ok.Cel:Uw3|";

void BM_FactCheckSender(benchmark::State& state) {
    const qv::DecomposedFact f = *qv::fact_decompose(kText);
    for (auto _ : state) benchmark::DoNotOptimize(qv::fact_check_filled(f.sig, f.ts, f.vals));
}
BENCHMARK(BM_FactCheckSender);

void BM_FactCheckReceiver(benchmark::State& state) {
    const qv::DecomposedFact f = *qv::fact_decompose(kText);
    const std::string rebuilt = *qv::template_fill(f.sig, f.ts, f.vals);
    for (auto _ : state) benchmark::DoNotOptimize(qv::fact_check_text(rebuilt));
}
BENCHMARK(BM_FactCheckReceiver);

void BM_FactCheckByFillingTheText(benchmark::State& state) {
    const qv::DecomposedFact f = *qv::fact_decompose(kText);
    for (auto _ : state) benchmark::DoNotOptimize(qv::fact_check_text(*qv::template_fill(f.sig, f.ts, f.vals)));
}
BENCHMARK(BM_FactCheckByFillingTheText);

}  // namespace
