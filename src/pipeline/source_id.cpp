#include "pipeline/source_id.hpp"

#include "common/white_space.hpp"

namespace qv {

uint32_t source_id_from_prefix(std::string_view raw_input) {
    size_t semi = raw_input.find(';');
    if (semi == std::string_view::npos) return 0;
    std::string_view digits = trim_white_space(raw_input.substr(0, semi));
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 4294967295u) return 0;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace qv
