// The context cache: ctx_id 0 as 1, idle expiry, least-recently-used
// eviction, shared ownership, and the ordered index checked against a plain
// full sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/context_cache.hpp"
#include "quandralveth_dicore.h"

namespace {

using qv::context_cache_size;
using qv::context_lookup;
using qv::FusionContext;
using qv::kContextCacheCapacity;
using qv::kContextIdleSeconds;

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

class ContextCache : public testing::Test {
protected:
    void SetUp() override {
        qv::context_cache_clear();
        g_now = 1'700'000'000;
        qv::context_cache_set_clock(&fake_clock);
    }
    void TearDown() override {
        qv::context_cache_clear();
        qv::context_cache_set_clock(nullptr);
    }
};

TEST_F(ContextCache, ZeroNamesTheSameContextAsOne) {
    auto a = context_lookup(0);
    auto b = context_lookup(1);
    auto c = context_lookup(2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(context_lookup(UINT64_MAX), context_lookup(UINT64_MAX));
    EXPECT_EQ(context_cache_size(), 3u);
    EXPECT_TRUE(a->registries.empty());
}

TEST_F(ContextCache, IdleMoreThanAnHourExpiresAtTheNextLookupOfAnyKey) {
    const uint64_t t0 = g_now;
    auto kept = context_lookup(10);
    auto gone = context_lookup(11);
    std::weak_ptr<FusionContext> gone_weak = gone;
    gone.reset();
    // 10 is used every 3600 s and stays; 11 is left alone.
    g_now = t0 + 3600;
    EXPECT_EQ(context_lookup(10), kept);
    EXPECT_EQ(context_cache_size(), 2u);  // 11 idle exactly 3600 s: still there
    g_now = t0 + 3601;
    context_lookup(99);  // any key sweeps
    EXPECT_EQ(context_cache_size(), 2u);  // 11 gone, 99 added
    EXPECT_TRUE(gone_weak.expired());     // and destroyed: nothing else held it
    g_now = t0 + 7200;
    EXPECT_EQ(context_lookup(10), kept);
    auto fresh = context_lookup(11);
    EXPECT_TRUE(fresh->registries.empty());
    EXPECT_EQ(context_cache_size(), 3u);
}

TEST_F(ContextCache, ExpiryUsesUnsignedDistancesNearTheEpoch) {
    g_now = 0;
    auto a = context_lookup(5);
    g_now = 3600;
    context_lookup(6);
    EXPECT_EQ(context_cache_size(), 2u);
    g_now = 3601;
    context_lookup(6);
    EXPECT_EQ(context_cache_size(), 1u);
    EXPECT_NE(context_lookup(5), a);
}

// "now - last use" counts as 0 when the last use is later than now, so an
// entry touched at a time the clock later steps back from stays until the
// clock passes that time by more than an hour.
TEST_F(ContextCache, ClockSteppingBackwards) {
    const uint64_t t0 = g_now;
    g_now = t0 + 10'000;
    auto future = context_lookup(1);
    g_now = t0;
    context_lookup(2);
    g_now = t0 + 5'000;  // 2 idle 5000 s: gone; 1 used "later": stays
    context_lookup(3);
    EXPECT_EQ(context_cache_size(), 2u);
    g_now = t0 + 13'600;  // 1 idle exactly 3600 s: stays; 3 idle 8600 s: replaced
    context_lookup(3);
    EXPECT_EQ(context_cache_size(), 2u);
    g_now = t0 + 13'601;
    context_lookup(3);
    EXPECT_EQ(context_cache_size(), 1u);
    EXPECT_NE(context_lookup(1), future);
}

TEST_F(ContextCache, FullCacheEvictsTheLeastRecentlyUsed) {
    std::vector<std::shared_ptr<FusionContext>> held;
    for (uint64_t k = 1; k <= kContextCacheCapacity; ++k) {
        ++g_now;
        held.push_back(context_lookup(k));
    }
    ASSERT_EQ(context_cache_size(), kContextCacheCapacity);
    // Refresh key 1 so that key 2 is the oldest.
    ++g_now;
    EXPECT_EQ(context_lookup(1), held[0]);
    EXPECT_EQ(context_cache_size(), kContextCacheCapacity);  // a hit evicts nothing
    ++g_now;
    auto newcomer = context_lookup(5000);
    EXPECT_EQ(context_cache_size(), kContextCacheCapacity);
    EXPECT_EQ(context_lookup(1), held[0]);
    EXPECT_EQ(context_lookup(3), held[2]);
    // 2 was evicted; the context it named lives on with its holder, and the
    // key now names a new, empty context (which evicts the next oldest, 4).
    held[1]->registries[7].next_tid = 99;
    auto again = context_lookup(2);
    EXPECT_NE(again, held[1]);
    EXPECT_TRUE(again->registries.empty());
    EXPECT_EQ(held[1]->registries[7].next_tid, 99u);
    EXPECT_NE(context_lookup(4), held[3]);
    EXPECT_EQ(context_cache_size(), kContextCacheCapacity);
}

TEST_F(ContextCache, EvictionWithEqualLastUseTakesOneOfTheOldest) {
    std::vector<std::shared_ptr<FusionContext>> held;
    for (uint64_t k = 1; k <= kContextCacheCapacity; ++k) held.push_back(context_lookup(k));  // all at one second
    ++g_now;
    context_lookup(1);  // 1 is now newer than the others
    context_lookup(9000);
    EXPECT_EQ(context_cache_size(), kContextCacheCapacity);
    EXPECT_EQ(context_lookup(1), held[0]);  // 1 survived
    int evicted = 0;
    for (uint64_t k = 2; k <= kContextCacheCapacity; ++k) evicted += context_lookup(k) != held[k - 1];
    EXPECT_GE(evicted, 1);
}

// The first byte of the sender's packet for text on context ctx.
int run_kind(uint64_t ctx, const std::string& text) {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + text + "\"}";
    std::string out(4096, '\0');
    const int32_t n = qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                            reinterpret_cast<uint8_t*>(out.data()), out.size());
    return n > 0 ? static_cast<uint8_t>(out[0]) : -1;
}

// Last use counts whole seconds, so a burst of new contexts within one second
// all tie with a context that is in steady use; the tie must go by recency.
// The context in use has the smallest id, which an id order would evict first.
TEST_F(ContextCache, BurstWithinOneSecondEvictsByRecencyOfUse) {
    const std::string text = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|";
    const uint64_t kept = 2;
    ASSERT_EQ(run_kind(kept, text), 63);  // full: the template is new
    const auto context = context_lookup(kept);
    std::vector<std::shared_ptr<FusionContext>> burst;
    for (uint64_t k = 0; k < 3000; ++k) {
        burst.push_back(context_lookup(1000 + k));
        if (k % 50 == 0) {
            ASSERT_EQ(run_kind(kept, text), 127) << "after " << k << " new contexts";  // heartbeat
        }
    }
    EXPECT_EQ(context_cache_size(), kContextCacheCapacity);
    EXPECT_EQ(run_kind(kept, text), 127);
    EXPECT_EQ(context_lookup(kept), context);
    // The others went in order of creation: the first 3000 - 2047 are gone.
    // (Survivors first: looking up a gone one evicts again.)
    const size_t gone = 3000 - (kContextCacheCapacity - 1);
    for (size_t k = gone; k < 3000; ++k) ASSERT_EQ(context_lookup(1000 + k), burst[k]) << k;
    for (size_t k = 0; k < gone; k += 50) EXPECT_NE(context_lookup(1000 + k), burst[k]) << k;
}

// The cache against a model that does literally what the rules say: sweep all
// entries, evict the entry with the smallest last use. Every lookup uses a
// distinct time so eviction has one right answer. The clock alternates
// between running a second per lookup, which fills the cache well within an
// hour, and running slower, so that entries expire one by one; now and then
// it jumps more than an hour forward or back.
TEST_F(ContextCache, MatchesAFullSweepModel) {
    struct ModelEntry {
        uint64_t last_use;
        std::shared_ptr<FusionContext> context;  // also keeps addresses unique
    };
    std::map<uint64_t, ModelEntry> model;
    size_t expired = 0, evicted = 0;
    std::mt19937_64 rng(12345);
    std::set<uint64_t> used_times;
    uint64_t clock = 1'000'000;
    for (int op = 0; op < 15000; ++op) {
        const bool slow = (op / 3000) % 2 == 1;
        const uint64_t r = rng() % 1500;
        if (r == 0) clock -= 3000 + rng() % 5000;
        else if (r == 1) clock += 3000 + rng() % 5000;
        else clock += slow ? 1 + rng() % 5 : 1;
        while (!used_times.insert(clock).second) ++clock;
        g_now = clock;
        const uint64_t id = rng() % 20000;
        const uint64_t key = id == 0 ? 1 : id;

        for (auto it = model.begin(); it != model.end();) {
            uint64_t idle = clock > it->second.last_use ? clock - it->second.last_use : 0;
            if (idle > qv::kContextIdleSeconds) {
                it = model.erase(it);
                ++expired;
            } else {
                ++it;
            }
        }
        std::shared_ptr<FusionContext> got = context_lookup(id);
        auto hit = model.find(key);
        if (hit != model.end()) {
            ASSERT_EQ(got, hit->second.context) << "op " << op << ": cached key not found";
            hit->second.last_use = clock;
        } else {
            for (const auto& [k, e] : model) ASSERT_NE(got, e.context) << "op " << op;
            if (model.size() >= kContextCacheCapacity) {
                auto oldest = model.begin();
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (it->second.last_use < oldest->second.last_use) oldest = it;
                model.erase(oldest);
                ++evicted;
            }
            model[key] = {clock, got};
        }
        ASSERT_EQ(context_cache_size(), model.size()) << "op " << op;
    }
    // Both ways out were exercised.
    EXPECT_GT(expired, 1000u) << expired;
    EXPECT_GT(evicted, 1000u) << evicted;
}

// Lookups from several threads while the cache keeps evicting: every call
// gets a usable context it can lock, whatever happens to the cache entry.
TEST_F(ContextCache, ConcurrentLookupsAndEvictions) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937 rng(t);
            for (int i = 0; i < 3000; ++i) {
                if (i % 100 == 0) g_now += 1;
                auto ctx = context_lookup(rng() % 4096);
                if (!ctx) {
                    ++failures;
                    continue;
                }
                std::lock_guard lock(ctx->mu);
                ctx->registries[static_cast<uint32_t>(t)].next_tid += 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(context_cache_size(), kContextCacheCapacity);
}

// Two contexts used under the default clock, then judged by a fake clock set
// from the real time: half an hour later the one is kept, an hour and two
// minutes later the other is gone. A default clock stuck at 0, or counting
// anything but seconds, fails one of the two.
TEST(ContextCacheWallClock, UsesTheRealClockByDefault) {
    qv::context_cache_clear();
    qv::context_cache_set_clock(nullptr);
    const auto kept = context_lookup(77);
    const auto dropped = context_lookup(78);
    const auto wall = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    qv::context_cache_set_clock(&fake_clock);
    g_now = wall + kContextIdleSeconds / 2;
    EXPECT_EQ(context_lookup(77), kept);
    g_now = wall + kContextIdleSeconds + 120;
    EXPECT_NE(context_lookup(78), dropped);
    qv::context_cache_set_clock(nullptr);
    qv::context_cache_clear();
}

}  // namespace
