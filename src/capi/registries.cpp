#include "capi/registries.hpp"

namespace qv {

// Function-local statics: thread-safe first use, and never destroyed so a host
// thread still running at exit cannot meet a dead registry.
HandleRegistry<const Compressor>& compressor_registry() {
    static auto* r = new HandleRegistry<const Compressor>(1);
    return *r;
}

HandleRegistry<FusionState>& fusion_state_registry() {
    static auto* r = new HandleRegistry<FusionState>(1000000);
    return *r;
}

}  // namespace qv
