#include "compress/compressor_config.hpp"

#include <string>

#include "common/byte_reader.hpp"
#include "compress/ascii_fold.hpp"
#include "compress/text_field.hpp"

namespace qv {
namespace {

// Reads a count and that many key/value pairs. The count reserves nothing: a
// count larger than the input can hold fails at the first missing pair.
bool read_pairs(ByteReader& r, StringMap<std::string>& map) {
    uint32_t n = 0;
    if (!r.u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view key, value;
        if (!read_text_field(r, key) || !read_text_field(r, value)) return false;
        std::string folded(key);
        ascii_fold_into(key, folded.data());
        map.insert_or_assign(std::move(folded), std::string(value));
    }
    return true;
}

}  // namespace

std::optional<Compressor> compressor_parse_config(std::string_view config) {
    ByteReader r(config);
    uint32_t precision = 0;
    uint8_t flag = 0;
    if (!r.u32(precision) || precision > kMaxPrecision || !r.u8(flag)) return std::nullopt;
    Compressor c;
    c.ts_to_ms = flag != 0;
    if (!read_pairs(r, c.unit_map) || !read_pairs(r, c.state_map) || !r.at_end()) return std::nullopt;
    int64_t scale = 1;
    for (uint32_t i = 0; i < precision; ++i) scale *= 10;
    c.scale = scale;
    return c;
}

}  // namespace qv
