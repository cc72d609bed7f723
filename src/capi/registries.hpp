#pragma once
// The two process-wide handle registries (created on first use, never destroyed).
#include "capi/handle_registry.hpp"
#include "compress/compressor.hpp"
#include "fusion/fusion_state.hpp"

namespace qv {

HandleRegistry<const Compressor>& compressor_registry();
HandleRegistry<FusionState>& fusion_state_registry();

}  // namespace qv
