// Fusion engine: encoding known templates (differential and heartbeat) and
// decoding differential bodies, for a fact of about 60 signature bytes and 6
// values of which one or two change per fact.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion_decode.hpp"
#include "fusion/fusion_encode.hpp"
#include "fusion/fusion_frame.hpp"
#include "fusion/state_ops.hpp"

namespace {

const std::string kSig = "node-17.ok.{TS}|temp1>\x01:\x01|hum1>\x01:\x01|pres1>\x01:\x01|g:u4pruydqq|";
constexpr uint32_t kAid = 17;
constexpr size_t kSeqLen = 1024;

// A cycle of value lists in which each differs from the one before it (the
// first from the last too) in one or two values: a random walk there and back.
std::vector<qv::Values> changing_sequence() {
    std::mt19937 rng(5);
    auto num = [&] { return std::to_string(rng() % 5000); };
    qv::Values cur = {num(), "C", num(), "%", num(), "hPa"};
    std::vector<qv::Values> walk = {cur};
    while (walk.size() < kSeqLen / 2 + 1) {
        const size_t changes = 1 + rng() % 2;
        for (size_t c = 0; c < changes; ++c) {
            const size_t j = 2 * ((walk.size() + c) % 3);  // a reading, never the same one twice
            std::string v;
            do v = num(); while (v == cur[j]);
            cur[j] = v;
        }
        walk.push_back(cur);
    }
    std::vector<qv::Values> seq(walk.begin(), walk.end());
    seq.insert(seq.end(), walk.rbegin() + 1, walk.rend() - 1);
    if (seq.size() != kSeqLen) std::abort();  // the loops below index by mask
    return seq;
}

// Hands out owned copies of a value-list cycle; copies are made in batches
// with the clock stopped, since the encoder consumes its values.
class Feed {
public:
    explicit Feed(std::vector<qv::Values> seq) : seq_(std::move(seq)), batch_(4096) {}
    qv::Values&& next(benchmark::State& state) {
        if (i_ == batch_.size()) {
            state.PauseTiming();
            for (auto& b : batch_) b = seq_[k_++ % seq_.size()];
            i_ = 0;
            state.ResumeTiming();
        }
        return std::move(batch_[i_++]);
    }

private:
    std::vector<qv::Values> seq_, batch_;
    size_t i_ = 4096, k_ = 0;
};

void BM_FusionEncodeDifferential(benchmark::State& state) {
    auto seq = changing_sequence();
    qv::Registries regs;
    qv::fusion_encode(regs, kAid, false, kSig, qv::Values(seq.back()));
    Feed feed(seq);
    int64_t diffs = 0;
    for (auto _ : state) {
        auto frame = qv::fusion_encode(regs, kAid, false, kSig, feed.next(state));
        diffs += (*frame)[0] == char(170);
        benchmark::DoNotOptimize(frame);
    }
    if (diffs != state.iterations()) state.SkipWithError("not every fact was differential");
}
BENCHMARK(BM_FusionEncodeDifferential);

void BM_FusionEncodeHeartbeat(benchmark::State& state) {
    auto seq = changing_sequence();
    qv::Registries regs;
    qv::fusion_encode(regs, kAid, false, kSig, qv::Values(seq[0]));
    Feed feed({seq[0]});
    for (auto _ : state) {
        auto frame = qv::fusion_encode(regs, kAid, false, kSig, feed.next(state));
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FusionEncodeHeartbeat);

// The same with the value list built from views inside the timed loop, as a
// caller holding a decomposed fact does.
void BM_FusionEncodeDifferentialBuildingValues(benchmark::State& state) {
    auto seq = changing_sequence();
    qv::Registries regs;
    qv::fusion_encode(regs, kAid, false, kSig, qv::Values(seq.back()));
    size_t k = 0;
    for (auto _ : state) {
        const qv::Values& src = seq[k++ & (kSeqLen - 1)];
        qv::Values vals(src.begin(), src.end());
        auto frame = qv::fusion_encode(regs, kAid, false, kSig, std::move(vals));
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FusionEncodeDifferentialBuildingValues);

void BM_FusionDecodeDifferential(benchmark::State& state) {
    auto seq = changing_sequence();
    qv::Registries sender, receiver;
    qv::fusion_encode(sender, kAid, false, kSig, qv::Values(seq.back()));
    qv::store_template(qv::registry_for_aid(receiver, kAid), 24, kSig, seq.back());
    std::vector<std::string> payloads;
    for (const auto& v : seq) payloads.emplace_back(qv::fusion_frame_parse(*qv::fusion_encode(sender, kAid, false, kSig, qv::Values(v)))->payload);
    size_t k = 0, bytes = 0;
    for (auto _ : state) {
        auto text = qv::fusion_decode(receiver, kAid, 170, 24, "AYvP5WgA", payloads[k++ & (kSeqLen - 1)]);
        bytes += text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FusionDecodeDifferential);

// Blob parsing, state lock and encoding together, as the apply export runs them.
void BM_FusionStateApplyDifferential(benchmark::State& state) {
    auto seq = changing_sequence();
    std::vector<std::string> blobs;
    for (const auto& v : seq) {
        std::string b = {0, 0, 0, char(kAid), 0};
        auto lp = [&](std::string_view s) {
            for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(s.size() >> (8 * i)));
            b.append(s);
        };
        lp(kSig);
        b.append({0, 0, 0, char(v.size())});
        for (const auto& x : v) lp(x);
        blobs.push_back(b);
    }
    qv::FusionState fs;
    qv::fusion_state_apply(fs, blobs.back());
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qv::fusion_state_apply(fs, blobs[k++ & (kSeqLen - 1)]));
}
BENCHMARK(BM_FusionStateApplyDifferential);

}  // namespace
