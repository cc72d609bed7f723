/*
 * Builds compact JSON objects. Each setter appends a tagged member in setting order, and write
 * sorts the member positions by key once. It then drops all but the last of each run of equal keys
 * and prints each value by its kind, recursing into nested objects. Readings go through
 * append_reading_number.
 */
#include "pipeline/compact_json.hpp"

#include <algorithm>
#include <charconv>

#include "common/json_text.hpp"

namespace qv {

// Appends without looking for an existing key, so setting a key twice keeps both members until
// write picks the later one.
JsonObject::Member& JsonObject::add(std::string_view key, Kind kind) {
    Member& m = members_.emplace_back();
    m.key.assign(key);
    m.kind = kind;
    return m;
}

void JsonObject::set_string(std::string_view key, std::string value) { add(key, Kind::kString).text = std::move(value); }
void JsonObject::set_uint(std::string_view key, uint64_t value) { add(key, Kind::kUint).uint = value; }
void JsonObject::set_bool(std::string_view key, bool value) { add(key, Kind::kBool).flag = value; }
void JsonObject::set_reading(std::string_view key, double value) { add(key, Kind::kReading).reading = value; }
void JsonObject::set_object(std::string_view key, JsonObject value) {
    // The child is held through a shared pointer to const, so copying the parent shares the nested
    // object rather than copying its members.
    add(key, Kind::kObject).object = std::make_shared<const JsonObject>(std::move(value));
}

void append_reading_number(std::string& out, double v) {
    char buf[400];
    // Fixed format with no precision gives the shortest round-trip digits. Large magnitudes such
    // as 1e308 need over 300 characters in fixed notation, hence the 400-byte buffer. Example: 2.0
    // prints "2" and gains ".0"; 0.5 prints "0.5" unchanged.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
    out.append(digits);
    if (digits.find('.') == std::string_view::npos) out.append(".0");
}

void JsonObject::write(std::string& out) const {
    // Sort positions by key (std::string compares as unsigned bytes), keeping
    // setting order among equal keys so the last one set can win.
    std::vector<uint32_t> order(members_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return members_[a].key < members_[b].key; });
    out.push_back('{');
    bool first = true;
    for (size_t j = 0; j < order.size(); ++j) {
        // A member is skipped when its sorted successor has the same key. For keys a, b, a set in
        // that order, the stable sort puts the second a last among the a's, so only it is written.
        if (j + 1 < order.size() && members_[order[j + 1]].key == members_[order[j]].key) continue;
        const Member& m = members_[order[j]];
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, m.key);
        out.push_back(':');
        switch (m.kind) {
            case Kind::kString: json_append_string(out, m.text); break;
            case Kind::kUint: {
                char buf[24];
                auto res = std::to_chars(buf, buf + sizeof buf, m.uint);
                out.append(buf, static_cast<size_t>(res.ptr - buf));
                break;
            }
            case Kind::kBool: out.append(m.flag ? "true" : "false"); break;
            case Kind::kReading: append_reading_number(out, m.reading); break;
            case Kind::kObject: m.object->write(out); break;
        }
    }
    out.push_back('}');
}

}  // namespace qv
