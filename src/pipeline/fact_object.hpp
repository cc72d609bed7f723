#pragma once
// Spells a compact fact text (without its source-id prefix) out as named
// members: id, s, t_raw, s<n>_id/_s/_u/_v per reading, url, geohash, msg.
#include <string_view>

#include "pipeline/compact_json.hpp"

namespace qv {

// Never fails: an unreadable part is left out.
void fact_text_to_object(std::string_view text, JsonObject& obj);

}  // namespace qv
