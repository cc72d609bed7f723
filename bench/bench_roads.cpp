// The three roads in-process: facts with 3 readings, one or two values
// changing per fact, no registry root.
#include <benchmark/benchmark.h>

#include <bit>
#include <filesystem>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "support/json_quote.hpp"
#include "support/temp_dir.hpp"

namespace {

// One generated stream: the fact texts, and in v each reading's values by fact index, so v[k][i]
// is reading k of texts[i]; the batch builders reuse v to put the same drift into binary facts.
struct Stream {
    std::vector<std::string> texts;   // "7;dev.ok.<ts>|..." fact texts
    std::vector<double> v[3];
};

// Readings drift: each fact changes one value, and every third fact a second.
Stream make_stream(size_t n) {
    Stream s;
    std::mt19937 rng(3);
    // Starting values of the three readings (pr, tp, wd); the fixed seed makes every stream of the
    // same length identical.
    double vals[3] = {1016.6, 4.0, 3.8};
    const char* b62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (size_t i = 0; i < n; ++i) {
        // Each fact adds 0.1 to one random reading; every third fact (i = 0, 3, 6, ...) another
        // random pick loses 0.1, which may hit the same reading and cancel the step.
        vals[rng() % 3] += 0.1;
        if (i % 3 == 0) vals[rng() % 3] -= 0.1;
        for (int k = 0; k < 3; ++k) s.v[k].push_back(vals[k]);
        std::string ts;
        // Facts are 3600000 apart on the time axis, starting from a fixed value.
        uint64_t t = 1262307600000ull + i * 3600000ull;
        std::string raw(6, '\0');
        // The low six bytes of t, most significant first, base64url-encode into eight characters
        // for the text's timestamp field.
        for (int b = 0; b < 6; ++b) raw[b] = static_cast<char>(t >> (40 - 8 * b));
        qv::base64url_encode(raw, ts);
        std::string text = "7;seattle.ok." + ts + "|";
        const char* ids[3] = {"pr", "tp", "wd"};
        const char* units[3] = {"hPa", "Cel", "m/s"};
        for (int k = 0; k < 3; ++k) {
            // Each value is scaled by 10000 and rounded, then written in base62 most significant
            // digit first: 3.8 gives 38000 = 9·62² + 54·62 + 56, that is "9SU".
            int64_t x = static_cast<int64_t>(vals[k] * 10000 + 0.5);
            std::string digits;
            while (x) {
                digits.insert(digits.begin(), b62[x % 62]);
                x /= 62;
            }
            text += std::string(ids[k]) + ">ok." + units[k] + ":" + digits + "|";
        }
        s.texts.push_back(text);
    }
    return s;
}

// The text goes in unescaped; the generated texts contain no quote or backslash, so the JSON stays
// well formed.
std::string run_request(uint64_t ctx, const std::string& text) {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + text + "\"}";
}

void BM_FusionRunJson(benchmark::State& state) {
    Stream s = make_stream(1000);
    std::vector<std::string> reqs;
    // One context id serves all 1000 requests, so the sender's state carries from fact to fact; i
    // % size cycles through them, and after the last fact the cycle wraps to the first.
    for (auto& t : s.texts) reqs.push_back(run_request(810001, t));
    std::string out(4096, '\0');
    size_t i = 0;
    for (auto _ : state) {
        const std::string& r = reqs[i++ % reqs.size()];
        benchmark::DoNotOptimize(qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                                       reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }
}
BENCHMARK(BM_FusionRunJson);

// With a registry root every differential rewrites the source's file.
void BM_FusionRunJsonWithRegistryRoot(benchmark::State& state) {
    Stream s = make_stream(1000);
    const qv_test::TempDir dir("qv-bench");
    const std::string& root = dir.path();
    std::vector<std::string> reqs;
    for (auto& t : s.texts) {
        std::string r = run_request(810005, t);
        // The registry root is inserted just before the closing brace, with json_str quoting the
        // path as a JSON string.
        r.insert(r.size() - 1, ",\"registry_root\":" + qv_test::json_str(root));
        reqs.push_back(std::move(r));
    }
    std::string out(4096, '\0');
    size_t i = 0;
    for (auto _ : state) {
        const std::string& r = reqs[i++ % reqs.size()];
        benchmark::DoNotOptimize(qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                                       reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }
}
// Real time is used because the file rewrites can block, and CPU time would not count that wait.
BENCHMARK(BM_FusionRunJsonWithRegistryRoot)->UseRealTime();

void BM_FusionDecompressJson(benchmark::State& state) {
    Stream s = make_stream(1000);
    std::vector<std::string> reqs;
    std::string out(4096, '\0');
    for (auto& t : s.texts) {
        std::string r = run_request(810002, t);
        // Setup runs each fact through the sender under context 810002 and wraps the n returned
        // packet bytes in base64 for a receiver under its own context 810003; only the decompress
        // calls are timed.
        int32_t n = qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                          reinterpret_cast<uint8_t*>(out.data()), out.size());
        reqs.push_back("{\"ctx_id\":810003,\"packet_b64\":\"" +
                       qv::base64_std_encode(std::string_view(out.data(), static_cast<size_t>(n))) + "\"}");
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::string& r = reqs[i++ % reqs.size()];
        benchmark::DoNotOptimize(qv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                                              reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }
}
BENCHMARK(BM_FusionDecompressJson);

// The same packets through the batch receiver, 1000 per call.
void BM_ReceiveBatch1000(benchmark::State& state) {
    Stream s = make_stream(1000);
    std::string out(1 << 22, '\0');
    std::string req;
    // Hand-built receive request: the receiver context, a zero word, the packet count 1000,
    // another zero word, then each packet prefixed by its length, the layout
    // BM_ReceiveBatchReadings also assembles from batch output.
    qv::put_u64(req, 810007);
    qv::put_u32(req, 0);
    qv::put_u32(req, 1000);
    qv::put_u32(req, 0);
    for (auto& t : s.texts) {
        std::string r = run_request(810006, t);
        // The sender under context 810006 makes the packets once; out is reused as scratch and
        // then as the receiver's output buffer.
        int32_t n = qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                          reinterpret_cast<uint8_t*>(out.data()), out.size());
        qv::put_u32(req, static_cast<uint32_t>(n));
        req.append(out.data(), static_cast<size_t>(n));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv_pipeline_receive_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                              reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }
    // Items count facts, so rates read per fact: 1000 per call.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ReceiveBatch1000)->Unit(benchmark::kMicrosecond);

// A length-prefixed string written through qv::put_u32, the same shape as put_text in the compress
// benchmark.
void put_str(std::string& b, std::string_view s) {
    qv::put_u32(b, static_cast<uint32_t>(s.size()));
    b += s;
}

std::string batch_request_1000() {
    const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0xC2, 0xB0, 'c', 0, 0, 0, 3, 'C', 'e', 'l',
                                 0, 0, 0, 0};
    const uint64_t comp = qv_compressor_create_v1(cfg, sizeof cfg);
    Stream s = make_stream(1000);
    std::vector<qv_test::BatchItem> items;
    const char* ids[3] = {"pr", "tp", "wd"};
    // The unit literal is split so the C is not read into the preceding hex escape.
    const char* units[3] = {"hPa", "\xC2\xB0" "C", "m/s"};
    for (size_t i = 0; i < 1000; ++i) {
        std::string f;
        // Binary fact: source, state, timestamp as the bits of a double, reading count, then per
        // reading its id, state, value bits and unit, closed by twelve 0xff bytes; the values come
        // from s.v, so they drift like the text stream.
        put_str(f, "seattle");
        put_str(f, "ok");
        qv::put_u64(f, std::bit_cast<uint64_t>(1262307600000.0 + static_cast<double>(i) * 3600000.0));
        qv::put_u32(f, 3);
        for (int k = 0; k < 3; ++k) {
            put_str(f, ids[k]);
            put_str(f, "ok");
            qv::put_u64(f, std::bit_cast<uint64_t>(s.v[k][i]));
            put_str(f, units[k]);
        }
        f += std::string(12, '\xff');
        items.push_back({7, false, std::move(f)});
    }
    return qv_test::batch_request(comp, 810004, "", items);
}

void BM_PipelineBatch1000(benchmark::State& state) {
    // The request, compressor handle included, is built before the loop, so only the batch call is
    // timed.
    const std::string req = batch_request_1000();
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                      reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_PipelineBatch1000)->Unit(benchmark::kMicrosecond);

// The same batch through the flags extension with the fact check on.
void BM_PipelineBatch1000FactCheck(benchmark::State& state) {
    const std::string req = batch_request_1000();
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv_pipeline_batch_flags_v1(1, reinterpret_cast<const uint8_t*>(req.data()),
                                                            req.size(), reinterpret_cast<uint8_t*>(out.data()),
                                                            out.size()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_PipelineBatch1000FactCheck)->Unit(benchmark::kMicrosecond);

// Cost against the number of readings: 1000 facts of n readings, every
// value changing by a step each fact, through both batch roads.
std::string readings_fact(size_t n, size_t i) {
    std::string f;
    put_str(f, "station");
    put_str(f, "ok");
    // Same layout as in batch_request_1000, with n readings named r0 up to r(n-1).
    qv::put_u64(f, std::bit_cast<uint64_t>(1262307600000.0 + static_cast<double>(i) * 3600000.0));
    qv::put_u32(f, static_cast<uint32_t>(n));
    for (size_t k = 0; k < n; ++k) {
        put_str(f, "r" + std::to_string(k));
        put_str(f, "ok");
        // Reading k is 100 + k plus 0.1·(i mod 7): fact 6 has +0.6 and fact 7 returns to +0, so
        // every value moves on every fact.
        qv::put_u64(f, std::bit_cast<uint64_t>(100.0 + static_cast<double>(k) + 0.1 * static_cast<double>(i % 7)));
        put_str(f, "hPa");
    }
    return f + std::string(12, '\xff');
}

std::string readings_batch(uint64_t comp, uint64_t ctx, size_t n) {
    std::vector<qv_test::BatchItem> items;
    for (size_t i = 0; i < 1000; ++i) items.push_back({7, false, readings_fact(n, i)});
    return qv_test::batch_request(comp, ctx, "", items);
}

uint64_t compressor_p4() {
    const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The static creates one compressor on the first call and shares it across every argument of
    // both readings benchmarks.
    static const uint64_t comp = qv_compressor_create_v1(cfg, sizeof cfg);
    return comp;
}

void BM_PipelineBatchReadings(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // Context 820000 + n gives each argument its own context, so runs with different reading
    // counts share no state.
    const std::string req = readings_batch(compressor_p4(), 820000 + n, n);
    std::string out(1 << 22, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                      reinterpret_cast<uint8_t*>(out.data()), out.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    // n readings per fact is the complexity variable for the O(n) fit.
    state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_PipelineBatchReadings)->Arg(1)->Arg(3)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

void BM_ReceiveBatchReadings(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::string out(1 << 23, '\0');
    const std::string sreq = readings_batch(compressor_p4(), 830000 + n, n);
    // The sender's output is a four-byte count followed by the length-prefixed packets; len must
    // be at least 4 for the slices below.
    const int32_t len = qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(sreq.data()), sreq.size(),
                                             reinterpret_cast<uint8_t*>(out.data()), out.size());
    // The receiver request copies the count and packets out of out before the loop, so the
    // receiver writing into out while timed does not disturb it; its context 840000 + n is
    // separate from the sender's 830000 + n.
    std::string req;
    qv::put_u64(req, 840000 + n);
    qv::put_u32(req, 0);
    req += out.substr(0, 4);  // the count, then the same length-prefixed packets
    qv::put_u32(req, 0);
    req += out.substr(4, static_cast<size_t>(len) - 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_pipeline_receive_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                              reinterpret_cast<uint8_t*>(out.data()), out.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_ReceiveBatchReadings)->Arg(1)->Arg(3)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
