// Fusion-state exports: check the arguments, look the state up, run the
// engine on it, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "common/bytes.hpp"
#include "fusion/state_ops.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

// Looks the state up by its handle and runs the engine on the input. A zero handle, a null or
// empty input, or an unknown handle gives 0 before the engine runs; otherwise deliver applies its
// copy-or-negative-size rule.
int32_t qv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                 size_t out_cap) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    // find returns a shared reference, so if another thread removes this handle meanwhile, the
    // state still lives until the engine call finishes.
    const auto state = fusion_state_registry().find(handle);
    if (!state) return 0;
    return deliver(fusion_state_apply(*state, as_view(in, in_len)), out, out_cap);
}

int32_t qv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                         size_t out_cap) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    const auto state = fusion_state_registry().find(handle);
    if (!state) return 0;
    return deliver(fusion_state_receive_apply(*state, as_view(in, in_len)), out, out_cap);
}

// Only 1 or 0 comes back and nothing is written, so this export takes no output buffer.
int32_t qv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    const auto state = fusion_state_registry().find(handle);
    if (!state) return 0;
    return fusion_state_seed(*state, as_view(in, in_len)) ? 1 : 0;
}

}  // extern "C"
