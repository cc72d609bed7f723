#pragma once
// The fact check: the CRC-8/SMBUS of the fact text a receiver ends with for a
// packet. A full packet's text is its body, so its check is the plain body
// check; for a heartbeat or differential packet it is the template filled
// with the time and the values as they stand after the packet. A receiver
// whose stored values went stale (a lost packet, a second sender on the same
// source, a sender restarted from an old file) rebuilds another text, and the
// check tells it so instead of letting it deliver a wrong fact.
#include <cstdint>
#include <optional>
#include <string_view>

#include "fusion/aid_registry.hpp"

namespace qv {

// The check of a text as it stands.
uint8_t fact_check_text(std::string_view text) noexcept;

// The check of template_fill(sig, ts, values), streamed over the pieces
// without building the text; none when the template does not fill.
std::optional<uint8_t> fact_check_filled(std::string_view sig, std::string_view ts, const Values& values);

// The check a sender writes for a heartbeat or differential packet of (aid,
// tid) just encoded from sig: its stored values now are the receiver's after
// the packet. ts is the time text as the receiver rebuilds it from the header.
std::optional<uint8_t> fact_check_after_encode(const Registries& registries, uint32_t aid, uint32_t tid,
                                               std::string_view sig, std::string_view ts);

}  // namespace qv
