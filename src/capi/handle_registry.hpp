#pragma once
// A process-wide map from 64-bit handles to shared objects. The counter is
// atomic and drawn outside the lock, one number per registration attempt, so
// handles are never reused. The lock covers one map operation only; callers
// keep the object alive through their own reference while they work on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qv {

template <class T>
class HandleRegistry {
public:
    explicit HandleRegistry(uint64_t first) : next_(first) {}

    uint64_t add(std::shared_ptr<T> obj) {
        uint64_t h = next_.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<T> old;  // released after the lock
        {
            std::lock_guard lk(mu_);
            auto [it, inserted] = map_.try_emplace(h, obj);
            if (!inserted) {
                old = std::move(it->second);
                it->second = std::move(obj);
            }
        }
        return h;
    }

    std::shared_ptr<T> find(uint64_t h) const {
        if (h == 0) return nullptr;
        std::lock_guard lk(mu_);
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : it->second;
    }

    bool remove(uint64_t h) {
        if (h == 0) return false;
        std::shared_ptr<T> victim;  // destroyed outside the lock
        {
            std::lock_guard lk(mu_);
            auto it = map_.find(h);
            if (it == map_.end()) return false;
            victim = std::move(it->second);
            map_.erase(it);
        }
        return true;
    }

private:
    std::atomic<uint64_t> next_;
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, std::shared_ptr<T>> map_;
};

}  // namespace qv
