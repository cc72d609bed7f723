/*
 * Runs simdjson's full UTF-8 validation on non-ASCII input.
 */
#include "common/utf8.hpp"

#include <simdjson.h>

namespace qv {

bool utf8_valid_full(std::string_view s) noexcept {
    return simdjson::validate_utf8(s.data(), s.size());
}

}  // namespace qv
