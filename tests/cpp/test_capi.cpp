// The frame shared by every export: output rule, fixed texts, handle registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "quandralveth_dicore.h"

namespace {

std::string filled(size_t n) { return std::string(n, '\xA5'); }
uint8_t* w(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

TEST(OutputRule, FitsShortAndNull) {
    const std::string r(100, 'r');
    std::string buf = filled(120);
    EXPECT_EQ(qv::deliver(r, w(buf), 99), -100);
    EXPECT_EQ(buf, filled(120));
    EXPECT_EQ(qv::deliver(r, nullptr, 1000), -100);
    EXPECT_EQ(qv::deliver(r, w(buf), 100), 100);
    EXPECT_EQ(buf.substr(0, 100), r);
    EXPECT_EQ(buf.substr(100), filled(20));  // no terminator added
    EXPECT_EQ(qv::deliver(std::optional<std::string>{}, w(buf), 120), 0);
}

TEST(Version, CapacityRule) {
    std::string buf = filled(30);
    EXPECT_EQ(qv_dicore_version(w(buf), 25), 0);
    EXPECT_EQ(buf, filled(30));
    EXPECT_EQ(qv_dicore_version(nullptr, 100), 0);
    EXPECT_EQ(qv_dicore_version(w(buf), 26), 1);
    EXPECT_EQ(std::string(buf.c_str()), "quandralveth_dicore/0.1.0");
    EXPECT_EQ(buf[25], '\0');
}

// The placeholders' fixed texts are cases of the boundary table (test_c_boundary.cpp).

// A view that claims more bytes than it has: the rule must refuse or size an
// answer by its length alone, reading and writing nothing.
TEST(OutputRule, AnswerSizeLimit) {
    const char byte = 'x';
    const auto claimed = [&](size_t n) { return std::string_view(&byte, n); };
    std::string buf = filled(16);
    EXPECT_EQ(qv::deliver(claimed(2147483648u), w(buf), 16), 0);
    EXPECT_EQ(qv::deliver(claimed(2147483648u), nullptr, 0), 0);
    EXPECT_EQ(qv::deliver(claimed(SIZE_MAX / 2), nullptr, 0), 0);
    EXPECT_EQ(qv::deliver(claimed(2147483647u), w(buf), 16), -2147483647);  // the largest answer that is sized
    EXPECT_EQ(qv::deliver(claimed(2147483647u), nullptr, 0), -2147483647);
    EXPECT_EQ(buf, filled(16));
}

TEST(Registries, FreeSemantics) {
    uint64_t h = qv_fusion_state_create_v1();
    ASSERT_GE(h, 1000000u);
    uint64_t h2 = qv_fusion_state_create_v1();
    EXPECT_EQ(h2, h + 1);
    EXPECT_EQ(qv_fusion_state_free_v1(h), 1);
    EXPECT_EQ(qv_fusion_state_free_v1(h), 0);
    EXPECT_EQ(qv_fusion_state_free_v1(0), 0);
    EXPECT_EQ(qv_fusion_state_free_v1(h2), 1);
    EXPECT_EQ(qv_compressor_free_v1(0), 0);
    EXPECT_EQ(qv_compressor_free_v1(987654321), 0);
    // A freed number is never issued again.
    EXPECT_GT(qv_fusion_state_create_v1(), h2);
}

// An object taken by a running call outlives its removal from the registry.
TEST(Registries, FreeDuringUseKeepsObjectAlive) {
    uint64_t h = qv_fusion_state_create_v1();
    auto held = qv::fusion_state_registry().find(h);
    ASSERT_TRUE(held);
    std::weak_ptr<qv::FusionState> weak = held;
    EXPECT_EQ(qv_fusion_state_free_v1(h), 1);
    EXPECT_FALSE(qv::fusion_state_registry().find(h));
    ASSERT_FALSE(weak.expired());
    held->registries[7].next_tid = 99;  // still usable
    held.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(Registries, ConcurrentCreateAndFreeIssueDistinctHandles) {
    constexpr int kThreads = 8, kPer = 500;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                uint64_t h = qv_fusion_state_create_v1();
                got[t].push_back(h);
                if (i % 2) {
                    EXPECT_EQ(qv_fusion_state_free_v1(h), 1);
                }
            }
        });
    for (auto& t : ts) t.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (auto h : all) qv_fusion_state_free_v1(h);
}

}  // namespace
