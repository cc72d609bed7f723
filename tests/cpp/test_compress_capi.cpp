// The compressor exports as the host calls them: handles, output rule, and a
// free racing with running compressions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quandralveth_dicore.h"
#include "test_blobs.hpp"

using qv_test::config_blob;
using qv_test::fact_blob;
using qv_test::FactIn;

namespace {

// Views a string's bytes as the unsigned byte pointer that the C exports take; w gives the
// writable form, so buf.size() is the output capacity passed in.
const uint8_t* in(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* w(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Returns the handle number, or 0 when the configuration is refused.
uint64_t create(const std::string& cfg) { return qv_compressor_create_v1(in(cfg), cfg.size()); }

TEST(CompressorExports, CreateFreeAndHandles) {
    const std::string cfg = config_blob(4, 0);
    const uint64_t a = create(cfg);
    ASSERT_NE(a, 0u);
    // A refused configuration draws no number.
    EXPECT_EQ(create(cfg + 'x'), 0u);
    // Precision 19 is past the accepted 0 to 18, so this is a refusal of content rather than of
    // size.
    EXPECT_EQ(create(config_blob(19, 0)), 0u);
    // A null pointer is refused even with a nonzero length, and the next line refuses a zero
    // length even with a valid pointer.
    EXPECT_EQ(qv_compressor_create_v1(nullptr, 13), 0u);
    EXPECT_EQ(qv_compressor_create_v1(in(cfg), 0), 0u);
    const uint64_t b = create(cfg);
    // Four refused creates came between the two that succeeded, yet b is a + 1: only successes
    // count.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(qv_compressor_free_v1(a), 1);
    // A second free of the same number returns 0 instead of 1.
    EXPECT_EQ(qv_compressor_free_v1(a), 0);
    EXPECT_EQ(qv_compressor_free_v1(b), 1);
}

// The output rule, refusals and the exact answers of qv_compress_fact_v1 and
// qv_auto_decompose_input are cases of the boundary table (test_c_boundary.cpp).

TEST(CompressorExports, FreeWhileCompressing) {
    // At precision 4 the first reading's 1.25 becomes 12500, written 3fC. The second reading's
    // unit 1000m becomes 1,km, which the folded key km maps to 1,KM, and its value 2 becomes
    // 20000, written 5cA.
    const std::string cfg = config_blob(4, 1, {{"km", "KM"}}, {{"ok", "OK"}});
    FactIn f;
    f.readings = {{"a", "ok", 1.25, "km"}, {"b", "ok", 2, "1000m"}};
    const std::string fact = fact_blob(f);
    const std::string text = "dev.OK.AYvP5WgA|a>OK.KM:3fC|b>OK.1,KM:5cA|";
    {
        const uint64_t h = create(cfg);
        std::string buf(128, '\0');
        // The return value is the number of bytes written; only that many bytes of the 128-byte
        // buffer are compared.
        ASSERT_EQ(qv_compress_fact_v1(h, in(fact), fact.size(), w(buf), buf.size()), int32_t(text.size()));
        ASSERT_EQ(buf.substr(0, text.size()), text);
        qv_compressor_free_v1(h);
    }
    // Each round races three compressing threads against one free of the handle they share.
    for (int round = 0; round < 20; ++round) {
        const uint64_t h = create(cfg);
        ASSERT_NE(h, 0u);
        std::atomic<int> started{0};
        std::atomic<bool> wrong{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                std::string buf(128, '\0');
                // Counting starts lets the main thread wait until all three threads run, so the
                // free lands among live calls.
                started.fetch_add(1);
                for (int i = 0; i < 300; ++i) {
                    const int32_t r = qv_compress_fact_v1(h, in(fact), fact.size(), w(buf), buf.size());
                    if (r == 0) continue;  // already freed
                    // Any call that does not return 0 must have written the whole, exact text; a
                    // short or differing answer marks the round wrong.
                    if (r != static_cast<int32_t>(text.size()) || buf.compare(0, text.size(), text) != 0)
                        wrong = true;
                }
            });
        while (started.load() < 3) std::this_thread::yield();
        // The free still reports 1 while calls on the handle may be in progress.
        EXPECT_EQ(qv_compressor_free_v1(h), 1);
        for (auto& th : threads) th.join();
        EXPECT_FALSE(wrong.load());
        // After the threads finish, the freed number gives 0 even with no output buffer at all.
        EXPECT_EQ(qv_compress_fact_v1(h, in(fact), fact.size(), nullptr, 0), 0);
    }
}

}  // namespace
