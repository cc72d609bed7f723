/*
 * Reads the source id from the text before the first ';', giving 0 when there is no ';' or no
 * valid number there.
 */
#include "pipeline/source_id.hpp"

#include "common/decimal.hpp"
#include "common/white_space.hpp"

namespace qv {

uint32_t source_id_from_prefix(std::string_view raw_input) {
    size_t semi = raw_input.find(';');
    if (semi == std::string_view::npos) return 0;
    return parse_u32_decimal(trim_white_space(raw_input.substr(0, semi))).value_or(0);
}

}  // namespace qv
