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
};

using Registries = std::unordered_map<uint32_t, AidRegistry>;

// The registry of aid, created fresh when absent.
AidRegistry& registry_for_aid(Registries& registries, uint32_t aid);

struct Learned {
    uint32_t tid;
    bool is_new;
};
// Looks sig up (without copying it) and numbers it when unknown.
Learned learn_signature(AidRegistry& registry, std::string_view sig);

// Binds tid <-> sig and tid -> values, each replacing that key's entry in its own map.
void store_template(AidRegistry& registry, uint32_t tid, std::string sig, Values values);

}  // namespace qv
