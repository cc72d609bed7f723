#pragma once
// The receiver's half of fusion: applies a heartbeat or differential body to
// the stored values of a known template and rebuilds the fact text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/aid_registry.hpp"

namespace qv {

// The rebuilt fact text, or none (unknown source or template, no stored
// values, a command other than heartbeat or differential, a malformed body,
// a template that does not fill). Never creates a registry or a template.
// Values a differential body replaced before a later failure stay replaced.
std::optional<std::string> fusion_decode(Registries& registries, uint32_t aid, uint8_t cmd, uint32_t tid,
                                         std::string_view ts, std::string_view payload);

}  // namespace qv
