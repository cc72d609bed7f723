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

// The fusion frame of the decision. A new signature always travels full, and
// so does a change that a differential body cannot carry (index 128 or above,
// or longer than 255 bytes), with the values stored; so every fact has a
// frame. `ids` says how new signatures are numbered (see IdPolicy).
// sig is looked up in place and copied only when it is new; vals is moved
// from when it is stored. The result is optional only for the callers' sake.
std::optional<std::string> fusion_encode(Registries& registries, uint32_t aid, bool force_full,
                                         std::string_view sig, Values&& vals, IdPolicy ids = {});

// The same frame written over `out`, whose buffer a caller encoding many
// facts keeps from one to the next.
void fusion_encode(Registries& registries, uint32_t aid, bool force_full, std::string_view sig, Values&& vals,
                   IdPolicy ids, std::string& out);

}  // namespace qv
