#pragma once
// The lockable owner of per-source registries. Handle-named instances live in
// the fusion-state registry; ctx_id-named ones (contexts) in the context cache.
// Faults end the process, so a lock can never be left poisoned and a plain
// mutex suffices.
#include <mutex>

#include "fusion/aid_registry.hpp"

namespace qv {

struct FusionState {
    std::mutex mu;
    Registries registries;
};

using FusionContext = FusionState;

}  // namespace qv
