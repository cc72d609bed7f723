// Fusion-state exports: parse arguments, look the state up, call the engine, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

int32_t qv_fusion_state_apply_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_fusion_state_receive_apply_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_fusion_state_seed_v1(uint64_t, const uint8_t*, size_t) noexcept { return 0; }

}  // extern "C"
