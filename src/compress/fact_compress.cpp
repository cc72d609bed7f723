/*
 * Turns a FactInput blob into compact fact text in one forward pass over a ByteReader: the header
 * fields, then each reading, then three optional trailers, and the reader must end exactly after
 * them. State and unit texts go through append_state and append_unit, which use an EncodingMemo
 * when one is given so that repeated texts reuse earlier encodings. Times pass through
 * fact_time_value before append_time_text writes them, and values go through encode_number at the
 * compressor's scale. A parse failure returns false partway through, with partial text already in
 * out.
 */
#include "compress/fact_compress.hpp"

#include <algorithm>
#include <cmath>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"
#include "compress/text_field.hpp"

namespace qv {
namespace {

// Smallest encoded reading: three empty strings and a double.
constexpr size_t kMinReadingBytes = 4 + 4 + 8 + 4;
// These only size the reserve; the output may grow past it, and the string then grows as usual.
constexpr size_t kBaseCapacity = 256;
constexpr size_t kCapacityPerReading = 24;

constexpr std::string_view kHttps = "https://";

bool append_trailer(ByteReader& r, char mark, bool closed, std::string_view drop_prefix, bool encode,
                    std::string& out) {
    std::string_view text;
    bool present = false;
    if (!read_optional_text_field(r, text, present)) return false;
    if (!present) return true;
    out += mark;
    if (!drop_prefix.empty() && text.substr(0, drop_prefix.size()) == drop_prefix) text.remove_prefix(drop_prefix.size());
    if (encode)
        base64url_encode(text, out);
    else
        out += text;
    if (closed) out += '|';
    return true;
}

}  // namespace

uint64_t fact_time_value(double t, bool ts_to_ms) noexcept {
    // Example: 1.7e9 is below 1e11 and becomes 1.7e12; a value already at 1.7e12 is left
    // unchanged.
    if (ts_to_ms && t < 1e11) t *= 1000;
    if (!(t >= 0)) return 0;  // NaN too
    // This is 2^64 as a double; any value from there on would overflow the cast.
    if (t >= 18446744073709551616.0) return ~uint64_t(0);
    return static_cast<uint64_t>(t);
}

void append_time_text(uint64_t t, std::string& out) {
    // Six bytes encode to exactly eight base64url characters with no padding, since 6 is a
    // multiple of 3.
    char b[6];
    store_u48(b, t);
    base64url_encode(std::string_view(b, 6), out);
}

namespace {

void append_state(const Compressor& c, std::string_view s, EncodingMemo* memo, std::string& out) {
    // With an empty state map standardise_text returns the text unchanged, so the memo would only
    // copy it and is bypassed.
    if (!memo || c.state_map.empty()) {
        out += standardise_text(c.state_map, s);
        return;
    }
    memo->append(EncodingMemo::kStates, s, out, [&](std::string& o) { o += standardise_text(c.state_map, s); });
}

void append_unit(const Compressor& c, std::string_view u, EncodingMemo* memo, std::string& out) {
    if (!memo) {
        encode_unit(c, u, out);
        return;
    }
    memo->append(EncodingMemo::kUnits, u, out, [&](std::string& o) { encode_unit(c, u, o); });
}

}  // namespace

bool fact_compress(const Compressor& c, std::string_view fact, std::string& out, EncodingMemo* memo) {
    ByteReader r(fact);
    std::string_view id, s;
    if (!read_text_field(r, id) || !read_text_field(r, s)) return false;
    double timestamp = 0;
    uint32_t count = 0;
    if (!r.f64(timestamp) || !r.u32(count)) return false;

    // Room for the readings the remaining bytes can actually hold, never more.
    const size_t readings = std::min<size_t>(count, r.remaining() / kMinReadingBytes);
    // Example: a count of 1000 with 40 bytes left gives 40 / 20 = 2 readings, so 256 + 48 bytes
    // are reserved rather than 24256; an inflated count cannot force a large allocation.
    out.reserve(out.size() + kBaseCapacity + kCapacityPerReading * readings);

    out += id;
    out += '.';
    append_state(c, s, memo, out);
    out += '.';
    append_time_text(fact_time_value(timestamp, c.ts_to_ms), out);
    out += '|';

    // The loop runs for the declared count, not for readings; a count past the data fails at the
    // first short read.
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view rid, rs, ru;
        double v = 0;
        if (!read_text_field(r, rid) || !read_text_field(r, rs) || !r.f64(v) || !read_text_field(r, ru)) return false;
        out += rid;
        out += '>';
        append_state(c, rs, memo, out);
        out += '.';
        append_unit(c, ru, memo, out);
        out += ':';
        // Reading values are always scaled, so the compressor's precision decides how many decimal
        // places survive.
        encode_number(v, c.scale, true, out);
        out += '|';
    }

    // The trailers are read in the fixed order geohash, url, message, and each may be absent on
    // its own.
    if (!append_trailer(r, '&', true, {}, false, out) || !append_trailer(r, '#', true, kHttps, true, out) ||
        !append_trailer(r, '@', false, {}, true, out))
        return false;
    // Any bytes after the last trailer make the blob invalid.
    return r.at_end();
}

std::optional<std::string> fact_compress(const Compressor& c, std::string_view fact) {
    std::string out;
    // Starting from an empty string means a failure leaves no partial text to cut back.
    if (!fact_compress(c, fact, out)) return std::nullopt;
    return out;
}

}  // namespace qv
