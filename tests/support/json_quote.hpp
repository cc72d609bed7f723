#pragma once
// A JSON string literal for building requests, escaped by the library's own
// writer (the reader's tests check that writer on its own).
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace qv_test {

inline std::string json_str(std::string_view s) {
    std::string out;
    qv::json_append_string(out, s);
    return out;
}

}  // namespace qv_test
