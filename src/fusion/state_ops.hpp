#pragma once
// The work of the three fusion-state exports on a state already looked up:
// each blob is parsed outside the state's lock, the engine runs under it.
#include <optional>
#include <string>
#include <string_view>

#include "fusion/fusion_state.hpp"

namespace qv {

// Apply blob: aid u32, force_full u8, sig (u32 length + bytes), value count
// u32, values (u32 length + bytes each). Result: the fusion frame.
std::optional<std::string> fusion_state_apply(FusionState& state, std::string_view blob);

// Receive-apply blob: aid u32, cmd u8, tid u32, ts (u32 length + bytes),
// payload (u32 length + bytes). Result: the rebuilt fact text.
std::optional<std::string> fusion_state_receive_apply(FusionState& state, std::string_view blob);

// Seed blob: aid u32, template count u32, templates (tid u32, sig, value
// count u32, values). Replaces the source's registry whole; on failure the
// state is untouched.
bool fusion_state_seed(FusionState& state, std::string_view blob);

}  // namespace qv
