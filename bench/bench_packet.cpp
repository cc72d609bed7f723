// Packet primitives: CRC-16 over a packet, base62, heartbeat writing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "packet/base62.hpp"
#include "packet/crc.hpp"
#include "packet/packet.hpp"

static void BM_Crc16CcittFalse64(benchmark::State& state) {
    std::string data(64, '\0');
    std::mt19937 rng(1);
    // The 64 bytes come from a fixed-seed generator, so every run checksums the same data.
    for (auto& c : data) c = static_cast<char>(rng());
    for (auto _ : state) benchmark::DoNotOptimize(qv::crc16_ccitt_false(data.data(), data.size()));
    // Throughput is reported as 64 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_Crc16CcittFalse64);

// The 1024 values are a power of two, so callers index with i & 1023 instead of a modulo.
static std::vector<int64_t> random_values() {
    std::mt19937_64 rng(2);
    std::vector<int64_t> v(1024);
    for (auto& x : v) x = static_cast<int64_t>(rng());
    return v;
}

static void BM_Base62Encode(benchmark::State& state) {
    auto values = random_values();
    size_t i = 0;
    char buf[qv::kB62MaxLen];
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::b62_encode(values[i++ & 1023], buf));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Base62Encode);

static void BM_Base62Decode(benchmark::State& state) {
    auto values = random_values();
    std::vector<std::string> texts;
    for (auto v : values) {
        char buf[qv::kB62MaxLen];
        // b62_encode returns the length written into buf, and that length sizes each stored text.
        texts.emplace_back(buf, qv::b62_encode(v, buf));
    }
    size_t i = 0;
    int64_t out = 0;
    for (auto _ : state) {
        // Each decode reads back a text encoded above; out is passed to DoNotOptimize so the
        // decode is not dropped.
        benchmark::DoNotOptimize(qv::b62_decode(texts[i++ & 1023], out, qv::B62Range::kWrapping));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Base62Decode);

static void BM_PacketWriteHeartbeat(benchmark::State& state) {
    std::string out;
    out.reserve(64);
    for (auto _ : state) {
        out.clear();
        // A heartbeat has an empty body; the string reserved once and cleared each time keeps
        // allocation out of the loop, unlike the packet_write benchmark below.
        benchmark::DoNotOptimize(qv::packet_append(out, 127, 7, 24, "AYvP5WgA", {}));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PacketWriteHeartbeat);

static void BM_PacketWriteHeartbeatAllocating(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv::packet_write(127, 7, 24, "AYvP5WgA", {}));
}
BENCHMARK(BM_PacketWriteHeartbeatAllocating);
