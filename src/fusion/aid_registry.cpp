#include "fusion/aid_registry.hpp"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// Drops tid from every map, and its signature's entry when that names tid.
void forget_template(AidRegistry& registry, uint32_t tid) {
    if (auto s = registry.tid_to_sig.find(tid); s != registry.tid_to_sig.end()) {
        if (auto b = registry.sig_to_tid.find(s->second); b != registry.sig_to_tid.end() && b->second == tid)
            registry.sig_to_tid.erase(b);
        registry.tid_to_sig.erase(s);
    }
    registry.last_vals.erase(tid);
    registry.last_sent.erase(tid);
}

// Called when the counter has passed max_tid. Forgets the templates whose
// ids lie above max_tid (they can never be sent); if that frees the ids after
// the largest sendable one, counting resumes there. Otherwise the least
// recently sent template gives up its id; templates never sent since they came
// in (from a file, a received packet or a seed) count as the oldest, by
// ascending id. One walk over the registry, which after the first such walk
// holds at most max_tid + 1 templates.
uint32_t recycle_id(AidRegistry& registry, uint32_t max_tid) {
    std::vector<uint32_t> unsendable;
    bool any = false;
    uint32_t largest = 0, victim = 0;
    uint64_t victim_sent = 0;
    for (const auto& [tid, sig] : registry.tid_to_sig) {
        if (tid > max_tid) {
            unsendable.push_back(tid);
            continue;
        }
        auto s = registry.last_sent.find(tid);
        const uint64_t sent = s == registry.last_sent.end() ? 0 : s->second;
        if (!any || sent < victim_sent || (sent == victim_sent && tid < victim)) {
            victim = tid;
            victim_sent = sent;
        }
        largest = any ? std::max(largest, tid) : tid;
        any = true;
    }
    for (uint32_t tid : unsendable) forget_template(registry, tid);
    const uint32_t next = any ? std::max(kFirstTid, largest + 1) : kFirstTid;  // largest <= max_tid < kMaxTid
    if (next <= max_tid) {
        registry.next_tid = tid_successor(next);
        forget_template(registry, next);  // stray values of a free id
        return next;
    }
    forget_template(registry, victim);
    return victim;
}

}  // namespace

AidRegistry& registry_for_aid(Registries& registries, uint32_t aid) { return registries[aid]; }

Learned learn_signature(AidRegistry& registry, std::string_view sig, IdPolicy policy) {
    if (auto it = registry.sig_to_tid.find(sig); it != registry.sig_to_tid.end()) {
        if (it->second <= policy.max_tid) return {it->second, false};
        forget_template(registry, it->second);  // an id that can never be sent: learn the signature anew
    }
    uint32_t tid = registry.next_tid;
    if (tid <= policy.max_tid) {
        registry.next_tid = tid_successor(tid);
    } else {
        tid = recycle_id(registry, policy.max_tid);
    }
    bind_signature(registry, tid, std::string(sig));
    return {tid, true};
}

void bind_signature(AidRegistry& registry, uint32_t tid, std::string sig) {
    if (auto old = registry.tid_to_sig.find(tid); old != registry.tid_to_sig.end()) {
        if (old->second != sig) {
            if (auto b = registry.sig_to_tid.find(old->second); b != registry.sig_to_tid.end() && b->second == tid)
                registry.sig_to_tid.erase(b);
            old->second = sig;
        }
    } else {
        registry.tid_to_sig.emplace(tid, sig);
    }
    registry.sig_to_tid.insert_or_assign(std::move(sig), tid);
}

void store_template(AidRegistry& registry, uint32_t tid, std::string sig, Values values) {
    bind_signature(registry, tid, std::move(sig));
    registry.last_vals.insert_or_assign(tid, std::move(values));
}

}  // namespace qv
