// Concurrency stress and memory soak over the C interface.
//
//   qv_stress [SCALE]      8 threads for a bounded number of calls (SCALE times
//                          the base counts) mixing every road and handle
//                          operation on shared and separate contexts and
//                          states, with enough contexts to force eviction.
//                          Built under ThreadSanitizer by the test script.
//   qv_stress soak CALLS   CALLS calls over a fixed set of contexts, printing
//                          the resident set after warm-up and at the end.
//
// Exits non-zero on any wrong answer.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/fact_object.hpp"
#include "pipeline/packet_meta.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "support/json_quote.hpp"
#include "support/temp_dir.hpp"

namespace {

std::atomic<int> g_failures{0};
std::atomic<uint64_t> g_calls{0};

void fail(const char* what, const std::string& detail) {
    if (g_failures.fetch_add(1) < 10) std::fprintf(stderr, "stress: %s: %s\n", what, detail.c_str());
}

using IoFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int32_t io(IoFn fn, const std::string& in, std::string& out) {
    out.resize(1 << 16);
    const int32_t n = fn(bytes(in), in.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return n;
}

void lp(std::string& b, std::string_view s) {
    qv::put_u32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}

// ---- facts, requests and expected answers ----

std::string fact_text(uint32_t aid, int a, int b) {
    return "dev" + std::to_string(aid) + ".ok.AYvP5WgA|t1>OK.Cel:" + std::to_string(a) + "|t2>OK.Pa:" +
           std::to_string(b) + "|";
}

// A FactInput with two readings whose values are a and b.
std::string fact_blob(uint32_t aid, double a, double b) {
    std::string f;
    lp(f, "dev" + std::to_string(aid));
    lp(f, "ok");
    qv::put_u64(f, 0x4278BCFE56800000ull);  // 1.7e12
    qv::put_u32(f, 2);
    const double vals[2] = {a, b};
    const char* units[2] = {"Cel", "Pa"};
    for (int i = 0; i < 2; ++i) {
        lp(f, i == 0 ? "t1" : "t2");
        lp(f, "OK");
        uint64_t bits;
        std::memcpy(&bits, &vals[i], 8);
        qv::put_u64(f, bits);
        lp(f, units[i]);
    }
    for (int i = 0; i < 3; ++i) qv::put_u32(f, 0xFFFFFFFFu);
    return f;
}

using qv_test::json_str;

// The JSON roads run with the fact check on at both ends; the streams'
// receivers stay in step with their senders, so no fact may be refused.
std::string run_req(uint64_t ctx, const std::string& raw, const std::string& root = "", bool full = false) {
    std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"fact_check\":true,\"raw_input\":" + json_str(raw);
    if (!root.empty()) r += ",\"registry_root\":" + json_str(root);
    if (full) r += ",\"strategy\":\"full\"";
    return r + "}";
}

std::string dec_req(uint64_t ctx, const std::string& packet, const std::string& root = "") {
    std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"fact_check\":true,\"packet_b64\":\"" +
                    qv::base64_std_encode(packet) + "\"";
    if (!root.empty()) r += ",\"registry_root\":" + json_str(root);
    return r + "}";
}

// The stream threads' batches write the fact check too.
int32_t batch_checked(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_pipeline_batch_flags_v1(1, in, in_len, out, out_cap);
}

using qv_test::BatchItem;

using qv_test::batch_request;

// The packets of a batch answer, one per item (empty for an item without one).
bool batch_packets(const std::string& answer, size_t count, std::vector<std::string>& out) {
    qv::ByteReader r(answer);
    uint32_t n = 0, len = 0;
    std::string_view p;
    if (!r.u32(n) || n != count) return false;
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        if (!r.u32(len) || !r.bytes(len, p)) return false;
        out.emplace_back(p);
    }
    return r.at_end();
}

// What a receiver answers for `text` carried by the well-formed `packet`.
std::string expected_answer(std::string_view text, std::string_view packet) {
    qv::PacketHeader h;
    qv::parse_header(packet, h);
    return qv::fact_answer(text, h);
}

bool sound_packet(const std::string& p, uint32_t aid) {
    qv::PacketHeader h;
    return qv::parse_header(p, h) == qv::HeaderStatus::kOk && h.crc16_ok && h.route_count == 1 &&
           h.source_aid == aid && (h.cmd == 63 || h.cmd == 127 || h.cmd == 170);
}

std::string compress(uint64_t compressor, const std::string& fact) {
    std::string out(4096, '\0');
    const int32_t n = qv_compress_fact_v1(compressor, bytes(fact), fact.size(), reinterpret_cast<uint8_t*>(out.data()),
                                          out.size());
    g_calls.fetch_add(1, std::memory_order_relaxed);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// ---- the thread kinds ----

struct Shared {
    uint64_t compressor = 0;
    std::string root;  // a private temporary directory
    std::vector<std::atomic<uint64_t>>* states = nullptr;
    std::vector<std::atomic<uint64_t>>* compressors = nullptr;
    std::atomic<uint64_t> next_churn_ctx{10'000'000};
    std::atomic<int> streams_running{0};
};

// A private sender and receiver, each with its own registry root so that an
// eviction of either context is survived through the files: every packet
// must decode, in order, to the fact that was sent, by run or by batch.
void stream_thread(Shared& sh, int t, int steps) {
    std::mt19937 rng(t);
    const uint64_t tx = 100 + 2 * t, rx = 101 + 2 * t;
    const std::string tx_root = sh.root + "/tx" + std::to_string(t), rx_root = sh.root + "/rx" + std::to_string(t);
    std::string out, answer;
    std::vector<std::string> packets;
    int a = 0, b = 0;
    // Start once the cache is full, so that every step runs while the churn evicts.
    while (qv::context_cache_size() < qv::kContextCacheCapacity) std::this_thread::yield();
    for (int i = 0; i < steps; ++i) {
        const uint32_t aid = 1 + rng() % 3;
        if (rng() % 2) a = rng() % 5;
        if (rng() % 3 == 0) b = rng() % 5;
        std::vector<std::pair<std::string, std::string>> sent;  // (text without prefix, packet)
        if (rng() % 4 != 0) {
            const std::string text = fact_text(aid, a, b);
            if (io(qv_fusion_run_json_v1, run_req(tx, std::to_string(aid) + ";" + text, tx_root, rng() % 16 == 0),
                   out) <= 0 ||
                !sound_packet(out, aid)) {
                fail("stream run", out);
                continue;
            }
            sent.emplace_back(text, out);
        } else {
            std::vector<BatchItem> items;
            std::vector<std::string> texts;
            const int n = 1 + rng() % 2;
            for (int k = 0; k < n; ++k) {
                const std::string fact = fact_blob(aid, a + k, b);
                items.push_back({aid, rng() % 16 == 0, fact});
                texts.push_back(compress(sh.compressor, fact));
            }
            if (io(batch_checked, batch_request(sh.compressor, tx, tx_root, items), out) <= 0 ||
                !batch_packets(out, items.size(), packets)) {
                fail("stream batch", std::to_string(i));
                continue;
            }
            for (size_t k = 0; k < packets.size(); ++k) {
                if (!sound_packet(packets[k], aid)) fail("stream batch packet", std::to_string(i));
                sent.emplace_back(texts[k], packets[k]);
            }
        }
        for (const auto& [text, packet] : sent) {
            io(qv_fusion_decompress_json_v1, dec_req(rx, packet, rx_root), answer);
            const std::string want = expected_answer(text, packet);
            if (answer != want) fail("stream decompress", answer + " wanted " + want);
        }
    }
    sh.streams_running.fetch_sub(1);
}

// Shared contexts: both threads send one source on the same two contexts
// (run and batch), and decompress full packets on one shared receiver.
void shared_thread(Shared& sh, int t, int steps) {
    std::mt19937 rng(1000 + t);
    std::string out, answer;
    std::vector<std::string> packets;
    for (int i = 0; i < steps; ++i) {
        const uint64_t ctx = 7 + rng() % 2;
        const int a = static_cast<int>(rng() % 3);
        switch (rng() % 3) {
            case 0: {
                if (io(qv_fusion_run_json_v1, run_req(ctx, "9;" + fact_text(9, a, t)), out) <= 0 || !sound_packet(out, 9))
                    fail("shared run", out);
                break;
            }
            case 1: {
                std::vector<BatchItem> items = {{9, false, fact_blob(9, a, t)}, {10, false, fact_blob(10, a, t)}};
                if (io(qv_pipeline_batch_v1, batch_request(sh.compressor, ctx, "", items), out) <= 0 ||
                    !batch_packets(out, 2, packets) || !sound_packet(packets[0], 9) || !sound_packet(packets[1], 10))
                    fail("shared batch", std::to_string(i));
                break;
            }
            case 2: {
                // A full packet teaches its own template: it decodes on any receiver.
                const std::string text = fact_text(9, a, t);
                if (io(qv_fusion_run_json_v1, run_req(ctx, "9;" + text, "", true), out) <= 0 || uint8_t(out[0]) != 63) {
                    fail("shared full run", out);
                    break;
                }
                io(qv_fusion_decompress_json_v1, dec_req(9, out), answer);
                if (answer != expected_answer(text, out)) fail("shared decompress", answer);
                break;
            }
        }
    }
}

// Churn: a fresh context for every call, so the cache keeps evicting while
// the other threads work: at least `steps` calls, and on while the streams
// run (at most ten times as many).
void churn_thread(Shared& sh, int t, int steps) {
    std::mt19937 rng(2000 + t);
    std::string out;
    std::vector<std::string> packets;
    for (int i = 0; i < 10 * steps && (i < steps || sh.streams_running.load() > 0); ++i) {
        const uint64_t ctx = sh.next_churn_ctx.fetch_add(1);
        if (i % 4 == 0) {
            std::vector<BatchItem> items = {{1, false, fact_blob(1, i % 3, 0)}, {1, false, fact_blob(1, i % 3, 0)}};
            if (io(qv_pipeline_batch_v1, batch_request(sh.compressor, ctx, "", items), out) <= 0 ||
                !batch_packets(out, 2, packets) || uint8_t(packets[0][0]) != 63 || uint8_t(packets[1][0]) != 127)
                fail("churn batch", std::to_string(i));
        } else {
            // A new context has never seen the source: the first packet is full.
            if (io(qv_fusion_run_json_v1, run_req(ctx, "1;" + fact_text(1, i % 3, 0)), out) <= 0 || uint8_t(out[0]) != 63)
                fail("churn run", out);
        }
        (void)rng;
    }
}

// Handles: creates and frees racing with apply, receive-apply and seed on the
// same fusion states, and with compressions and batches on the same compressors.
void handle_thread(Shared& sh, int t, int steps) {
    std::mt19937 rng(3000 + t);
    const std::string sig = "d.s.{TS}|r>\x01:\x01|";
    const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> out(256);
    std::string answer;
    for (int i = 0; i < steps; ++i) {
        auto& slot = (*sh.states)[rng() % sh.states->size()];
        auto& cslot = (*sh.compressors)[rng() % sh.compressors->size()];
        switch (rng() % 8) {
            case 0: {
                const uint64_t old = slot.exchange(qv_fusion_state_create_v1());
                if (old) qv_fusion_state_free_v1(old);
                break;
            }
            case 1: qv_fusion_state_free_v1(slot.load()); break;
            case 2: {
                std::string seed;
                qv::put_u32(seed, 5);
                qv::put_u32(seed, 1);
                qv::put_u32(seed, 24);
                lp(seed, sig);
                qv::put_u32(seed, 2);
                lp(seed, "a");
                lp(seed, "x");
                const int32_t r = qv_fusion_state_seed_v1(slot.load(), bytes(seed), seed.size());
                if (r != 0 && r != 1) fail("seed", std::to_string(r));
                break;
            }
            case 3: {
                const uint64_t old = cslot.exchange(qv_compressor_create_v1(cfg, sizeof cfg));
                if (old) qv_compressor_free_v1(old);
                break;
            }
            case 4: {
                // A compressor freed meanwhile fails the call (0); one alive answers in full.
                const uint64_t c = cslot.load();
                const std::string fact = fact_blob(4, 1.5, 2);
                const int32_t n = qv_compress_fact_v1(c, bytes(fact), fact.size(), out.data(), out.size());
                if (n < 0) fail("compress", std::to_string(n));
                std::vector<BatchItem> items = {{4, true, fact}};
                if (io(qv_pipeline_batch_v1, batch_request(c, 20 + t, "", items), answer) > 0) {
                    std::vector<std::string> packets;
                    if (!batch_packets(answer, 1, packets) || uint8_t(packets[0][0]) != 63) fail("handle batch", "");
                }
                break;
            }
            default: {
                const uint64_t h = slot.load();
                std::string blob;
                qv::put_u32(blob, 5);
                qv::put_u8(blob, 0);
                lp(blob, sig);
                qv::put_u32(blob, 2);
                lp(blob, std::string(1, static_cast<char>('a' + rng() % 3)));
                lp(blob, "x");
                const int32_t n = qv_fusion_state_apply_v1(h, bytes(blob), blob.size(), out.data(), out.size());
                if (n != 0 && (n < 10 || (out[0] != 63 && out[0] != 127 && out[0] != 170))) fail("apply", "");
                std::string rblob;
                qv::put_u32(rblob, 5);
                qv::put_u8(rblob, 127);
                qv::put_u32(rblob, 24);
                lp(rblob, "AAAAAAAA");
                lp(rblob, "");
                const int32_t m = qv_fusion_state_receive_apply_v1(h, bytes(rblob), rblob.size(), out.data(), out.size());
                // The template is the seeded or applied one: value 1 is a, b or c, value 2 is x.
                if (m > 0) {
                    const std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(m));
                    if (text != "d.s.AAAAAAAA|r>a:x|" && text != "d.s.AAAAAAAA|r>b:x|" && text != "d.s.AAAAAAAA|r>c:x|")
                        fail("receive-apply", text);
                }
                break;
            }
        }
        g_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- soak ----

long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Calls run, decompress and batch over 64 fixed context pairs with values
// cycling through a fixed set: the state reaches its full size during the
// warm-up, after which the resident set must stay flat.
int soak(uint64_t calls) {
    const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint64_t compressor = qv_compressor_create_v1(cfg, sizeof cfg);
    const uint64_t state = qv_fusion_state_create_v1();
    std::string out, answer;
    std::vector<std::string> packets;
    std::vector<uint8_t> buf(256);
    const uint64_t warm = calls / 10;
    long rss_warm = 0;
    for (uint64_t i = 0; g_calls.load() < calls; ++i) {
        if (rss_warm == 0 && g_calls.load() >= warm) rss_warm = rss_kib();
        const uint64_t pair = i % 64;
        const uint32_t aid = 1 + static_cast<uint32_t>(i % 5);
        const int a = static_cast<int>(i % 7), b = static_cast<int>(i % 3);
        if (i % 5 == 4) {
            std::vector<BatchItem> items = {{aid, false, fact_blob(aid, a, b)}, {aid, false, fact_blob(aid, a, b + 1)}};
            if (io(qv_pipeline_batch_v1, batch_request(compressor, 5000 + pair, "", items), out) <= 0) fail("soak batch", "");
            continue;
        }
        const std::string text = fact_text(aid, a, b);
        if (io(qv_fusion_run_json_v1, run_req(1000 + pair, std::to_string(aid) + ";" + text), out) <= 0) {
            fail("soak run", out);
            continue;
        }
        io(qv_fusion_decompress_json_v1, dec_req(3000 + pair, out), answer);
        if (answer != expected_answer(text, out)) fail("soak decompress", answer);
        std::string blob;
        qv::put_u32(blob, aid);
        qv::put_u8(blob, 0);
        lp(blob, "d.s.{TS}|r>\x01:\x01|");
        qv::put_u32(blob, 2);
        lp(blob, std::to_string(a));
        lp(blob, "x");
        qv_fusion_state_apply_v1(state, bytes(blob), blob.size(), buf.data(), buf.size());
        g_calls.fetch_add(1, std::memory_order_relaxed);
    }
    const long rss_end = rss_kib();
    std::printf("soak: %llu calls; resident set %ld KiB after warm-up (%llu calls), %ld KiB at the end: %+ld KiB\n",
                static_cast<unsigned long long>(g_calls.load()), rss_warm, static_cast<unsigned long long>(warm),
                rss_end, rss_end - rss_warm);
    return g_failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "soak") == 0) return soak(std::strtoull(argv[2], nullptr, 10));
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;

    const qv_test::TempDir dir("qv-stress");
    Shared sh;
    sh.root = dir.path();
    const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    sh.compressor = qv_compressor_create_v1(cfg, sizeof cfg);
    std::vector<std::atomic<uint64_t>> states(3), compressors(2);
    for (auto& s : states) s = qv_fusion_state_create_v1();
    for (auto& c : compressors) c = qv_compressor_create_v1(cfg, sizeof cfg);
    sh.states = &states;
    sh.compressors = &compressors;

    const auto start = std::chrono::steady_clock::now();
    sh.streams_running = 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back(stream_thread, std::ref(sh), t, 150 * scale);
    for (int t = 0; t < 2; ++t) threads.emplace_back(shared_thread, std::ref(sh), t, 200 * scale);
    for (int t = 0; t < 2; ++t) threads.emplace_back(churn_thread, std::ref(sh), t, 1100 * scale);
    for (int t = 0; t < 2; ++t) threads.emplace_back(handle_thread, std::ref(sh), t, 600 * scale);
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const uint64_t churned = sh.next_churn_ctx.load() - 10'000'000;
    const size_t cached = qv::context_cache_size();
    std::printf("stress: %llu calls in %.2f s on 8 threads, %llu contexts churned, %zu cached at the end, %d failures\n",
                static_cast<unsigned long long>(g_calls.load()), secs, static_cast<unsigned long long>(churned), cached,
                g_failures.load());
    for (auto& s : states) qv_fusion_state_free_v1(s.load());
    for (auto& c : compressors) qv_compressor_free_v1(c.load());
    qv_compressor_free_v1(sh.compressor);
    if (churned <= 2048 || cached != 2048) {
        std::fprintf(stderr, "stress: the cache did not evict under load\n");
        return 1;
    }
    return g_failures.load() == 0 ? 0 : 1;
}
