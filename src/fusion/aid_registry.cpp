#include "fusion/aid_registry.hpp"

namespace qv {

AidRegistry& registry_for_aid(Registries& registries, uint32_t aid) { return registries[aid]; }

Learned learn_signature(AidRegistry& registry, std::string_view sig) {
    if (auto it = registry.sig_to_tid.find(sig); it != registry.sig_to_tid.end()) return {it->second, false};
    uint32_t tid = registry.next_tid;
    registry.next_tid = tid_successor(tid);
    registry.sig_to_tid.emplace(std::string(sig), tid);
    registry.tid_to_sig.insert_or_assign(tid, std::string(sig));
    return {tid, true};
}

void store_template(AidRegistry& registry, uint32_t tid, std::string sig, Values values) {
    registry.sig_to_tid.insert_or_assign(sig, tid);
    registry.tid_to_sig.insert_or_assign(tid, std::move(sig));
    registry.last_vals.insert_or_assign(tid, std::move(values));
}

}  // namespace qv
