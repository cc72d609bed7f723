#include "pipeline/context_cache.hpp"

#include <atomic>
#include <ctime>
#include <iterator>
#include <mutex>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

namespace {

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t wall_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

uint64_t now_seconds() {
    auto clock = g_clock.load(std::memory_order_relaxed);
    return clock ? clock() : wall_seconds();
}

// Entries are also indexed by (last use, use number) -> key, so the expiry
// sweep and the eviction only ever look at the oldest entries instead of
// scanning them all. Last use is in whole seconds, and many lookups share a
// second; the use number, counted up on every lookup, orders those by recency,
// so eviction takes the least recently used entry while expiry stays by time.
// An entry used "in the future" (the clock stepped back) sorts after the
// present and so never expires before the clock passes its last use again,
// which is what "now - last use, counted as 0 when negative" gives.
using UseIndex = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;

struct Entry {
    std::shared_ptr<FusionContext> context;
    UseIndex::iterator use;
};

struct ContextCache {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> entries;
    UseIndex by_use;
    uint64_t uses = 0;  // 2^64 lookups never happen

    ContextCache() { entries.reserve(kContextCacheCapacity + 1); }

    // Moves the cache's reference out so the context is destroyed (if no call
    // holds it) after the cache lock is released.
    void remove_oldest(std::vector<std::shared_ptr<FusionContext>>& dropped) {
        auto oldest = by_use.begin();
        auto it = entries.find(oldest->second);
        dropped.push_back(std::move(it->second.context));
        entries.erase(it);
        by_use.erase(oldest);
    }

    void expire(uint64_t now, std::vector<std::shared_ptr<FusionContext>>& dropped) {
        if (now <= kContextIdleSeconds) return;  // nothing can be idle longer than now
        const uint64_t cutoff = now - kContextIdleSeconds;  // idle > 3600 <=> last use < cutoff
        while (!by_use.empty() && by_use.begin()->first.first < cutoff) remove_oldest(dropped);
    }

    void touch(Entry& e, uint64_t now) {
        if (e.use->first.first == now && std::next(e.use) == by_use.end()) return;  // already the newest
        auto node = by_use.extract(e.use);  // reuses the node: no allocation per lookup
        node.key() = {now, ++uses};
        e.use = by_use.insert(by_use.end(), std::move(node));
    }
};

// Created on first use and never destroyed, so lookups during process exit stay safe.
ContextCache& cache() {
    static ContextCache* c = new ContextCache();
    return *c;
}

}  // namespace

std::shared_ptr<FusionContext> context_lookup(uint64_t ctx_id) {
    const uint64_t key = ctx_id == 0 ? 1 : ctx_id;
    const uint64_t now = now_seconds();
    ContextCache& c = cache();
    std::vector<std::shared_ptr<FusionContext>> dropped;  // outlives the lock below
    std::lock_guard lock(c.mu);
    c.expire(now, dropped);
    if (auto it = c.entries.find(key); it != c.entries.end()) {
        c.touch(it->second, now);
        return it->second.context;
    }
    if (c.entries.size() >= kContextCacheCapacity) c.remove_oldest(dropped);
    auto context = std::make_shared<FusionContext>();
    auto use = c.by_use.emplace(std::pair{now, ++c.uses}, key).first;
    c.entries.emplace(key, Entry{context, use});
    return context;
}

void context_cache_set_clock(uint64_t (*now_seconds)()) { g_clock.store(now_seconds, std::memory_order_relaxed); }

size_t context_cache_size() {
    ContextCache& c = cache();
    std::lock_guard lock(c.mu);
    return c.entries.size();
}

void context_cache_clear() {
    ContextCache& c = cache();
    std::unordered_map<uint64_t, Entry> gone;
    std::lock_guard lock(c.mu);
    gone.swap(c.entries);
    c.by_use.clear();
    c.entries.reserve(kContextCacheCapacity + 1);
}

}  // namespace qv
