#pragma once
// Per-source template registry: signatures numbered as templates, with the
// values last stored for each template.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hash.hpp"

namespace qv {

using Values = std::vector<std::string>;

inline constexpr uint32_t kFirstTid = 24;
inline constexpr uint32_t kMaxTid = 4294967295u;

// id + 1, staying at the maximum once reached.
constexpr uint32_t tid_successor(uint32_t tid) noexcept { return tid == kMaxTid ? kMaxTid : tid + 1; }

struct AidRegistry {
    StringMap<uint32_t> sig_to_tid;
    std::unordered_map<uint32_t, std::string> tid_to_sig;
    std::unordered_map<uint32_t, Values> last_vals;
    uint32_t next_tid = kFirstTid;
    // Only kept when ids are recycled (see IdPolicy): the send sequence number
    // of each template's latest frame. A template without one (loaded from a
    // file, received, seeded) counts as older than every sent one.
    std::unordered_map<uint32_t, uint64_t> last_sent;
    uint64_t send_seq = 0;
};

using Registries = std::unordered_map<uint32_t, AidRegistry>;

// The registry of aid, created fresh when absent.
AidRegistry& registry_for_aid(Registries& registries, uint32_t aid);

// How the encoder hands out template ids. Without a limit ids count up for
// ever (32-bit state ids). With one, a source that has used every id up to
// max_tid gives a new signature the id of its least recently sent template,
// whose signature and values are forgotten; ids above max_tid, which can
// never be sent, are forgotten at that point too.
struct IdPolicy {
    uint32_t max_tid = kMaxTid;
    constexpr bool recycles() const noexcept { return max_tid != kMaxTid; }
};

struct Learned {
    uint32_t tid;
    bool is_new;
};
// Looks sig up (without copying it) and numbers it when unknown.
Learned learn_signature(AidRegistry& registry, std::string_view sig, IdPolicy policy = {});

// Binds tid <-> sig and tid -> values, each replacing that key's entry in its
// own map. The old signature of tid loses its entry when that entry still
// names tid, so rebinding an id never leaves a stale signature behind.
void store_template(AidRegistry& registry, uint32_t tid, std::string sig, Values values);

// Binds tid <-> sig only (last_vals untouched), with the same cleanup.
void bind_signature(AidRegistry& registry, uint32_t tid, std::string sig);

}  // namespace qv
