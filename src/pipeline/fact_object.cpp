/*
 * Turns a compact fact text into named JSON members. The text splits at the first '@' into a main
 * part and a trailer, and the main part splits at '|' into a dot-separated header and segments.
 * Segments starting with '#' become url, those with '&' become geohash, and the rest become
 * readings numbered from 1. The trailer is decoded as base64url into msg. Everything goes into the
 * caller's JsonObject, whose writer keeps the last of any repeated key.
 */
#include "pipeline/fact_object.hpp"

#include <algorithm>
#include <string>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/utf8.hpp"
#include "packet/base62.hpp"

namespace qv {
namespace {

// Value integers carry four implied decimals; anything unreadable is 0.0.
double reading_value(std::string_view text) {
    int64_t v = 0;
    // An undecodable value gives 0.0 instead of dropping the reading; a decoded 123456 becomes
    // 12.3456.
    if (!b62_decode(text, v, B62Range::kChecked)) return 0.0;
    return static_cast<double>(v) / 10000.0;
}

// Returns whether the segment was read as a reading.
bool add_reading(JsonObject& obj, unsigned n, std::string_view seg) {
    size_t gt = seg.find('>');
    if (gt == std::string_view::npos) return false;
    std::string_view id = seg.substr(0, gt);
    std::string_view rest = seg.substr(gt + 1);
    // The value follows the last colon. Example: "t1>on.C:abc" gives id t1, state on, unit C and
    // value abc.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view state_unit = rest.substr(0, colon);
    std::string_view value = rest.substr(colon + 1);
    size_t dot = state_unit.find('.');
    std::string_view state = state_unit.substr(0, dot);
    std::string_view unit = dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);

    std::string key(1, 's');
    key += std::to_string(n);
    const size_t base = key.size();
    key.append("_id");
    obj.set_string(key, std::string(id));
    key.resize(base);
    key.append("_s");
    obj.set_string(key, std::string(state));
    key.resize(base);
    key.append("_u");
    obj.set_string(key, std::string(unit));
    key.resize(base);
    key.append("_v");
    obj.set_reading(key, reading_value(value));
    return true;
}

void add_header(JsonObject& obj, std::string_view header) {
    size_t d1 = header.find('.');
    if (d1 == std::string_view::npos) return;
    obj.set_string("id", std::string(header.substr(0, d1)));
    std::string_view rest = header.substr(d1 + 1);
    size_t d2 = rest.find('.');
    obj.set_string("s", std::string(rest.substr(0, d2)));
    if (d2 == std::string_view::npos) return;
    std::string_view field3 = rest.substr(d2 + 1);
    // Only the third dot field is the timestamp, and anything after a fourth dot is ignored. An
    // undecodable or too short timestamp leaves t_raw out while id and s stay.
    field3 = field3.substr(0, field3.find('.'));
    std::string ts;
    if (!base64url_decode(field3, ts)) return;
    uint64_t t = 0;
    if (ByteReader time(ts); !time.u48(t)) return;
    obj.set_uint("t_raw", t);
}

}  // namespace

void fact_text_to_object(std::string_view text, JsonObject& obj) {
    std::string_view main = text;
    std::string_view trailer;
    bool has_trailer = false;
    if (size_t at = text.find('@'); at != std::string_view::npos) {
        main = text.substr(0, at);
        trailer = text.substr(at + 1);
        // Only the text up to a second '@' belongs to the trailer.
        trailer = trailer.substr(0, trailer.find('@'));
        has_trailer = true;
    }

    // id, s, t_raw, four members per segment, the trailer, and one spare for the caller.
    obj.reserve(5 + 4 * static_cast<size_t>(std::count(main.begin(), main.end(), '|')) + 1);
    size_t end = main.find('|');
    add_header(obj, main.substr(0, end));
    unsigned n = 1;
    while (end != std::string_view::npos) {
        size_t start = end + 1;
        end = main.find('|', start);
        std::string_view seg = main.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty segments from "||" or a trailing '|' are skipped without using a reading number.
        if (seg.empty()) continue;
        if (seg[0] == '#') {
            std::string url = "https://";
            // A url that fails decoding or is not UTF-8 is left out.
            if (base64url_decode(seg.substr(1), url) && utf8_valid(url)) obj.set_string("url", std::move(url));
        } else if (seg[0] == '&') {
            obj.set_string("geohash", std::string(seg.substr(1)));
        } else {
            // n advances only for segments that parse, so the readings are numbered s1, s2 and so
            // on without gaps.
            if (add_reading(obj, n, seg)) ++n;
        }
    }

    if (has_trailer) {
        // A trailer rebuilt from a template keeps the signature's closing "|";
        // it is never part of base64url, so dropping it changes no valid text.
        if (!trailer.empty() && trailer.back() == '|') trailer.remove_suffix(1);
        std::string msg;
        if (base64url_decode(trailer, msg) && utf8_valid(msg)) obj.set_string("msg", std::move(msg));
    }
}

}  // namespace qv
