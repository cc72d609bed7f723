#pragma once
// The sender's half of fusion: decides full, heartbeat or differential for one
// decomposed fact of one source and keeps that source's templates and last
// values up to date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/aid_registry.hpp"

namespace qv {

// The fusion frame of the decision, or none when a changed value cannot be
// carried differentially (index 128 or above, or longer than 255 bytes); in
// that case no value is stored, though a new signature stays learnt.
// sig is looked up in place and copied only when it is new; vals is moved
// from when it is stored.
std::optional<std::string> fusion_encode(Registries& registries, uint32_t aid, bool force_full,
                                         std::string_view sig, Values&& vals);

}  // namespace qv
