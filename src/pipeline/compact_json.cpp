#include "pipeline/compact_json.hpp"

#include <charconv>

#include "common/json_text.hpp"

namespace qv {

JsonObject::Member& JsonObject::slot(std::string_view key) {
    auto it = members_.find(key);
    if (it == members_.end()) it = members_.emplace(std::string(key), Member{}).first;
    it->second = Member{};
    return it->second;
}

void JsonObject::set_string(std::string_view key, std::string value) {
    Member& m = slot(key);
    m.kind = Kind::kString;
    m.text = std::move(value);
}
void JsonObject::set_uint(std::string_view key, uint64_t value) {
    Member& m = slot(key);
    m.kind = Kind::kUint;
    m.uint = value;
}
void JsonObject::set_bool(std::string_view key, bool value) {
    Member& m = slot(key);
    m.kind = Kind::kBool;
    m.flag = value;
}
void JsonObject::set_reading(std::string_view key, double value) {
    Member& m = slot(key);
    m.kind = Kind::kReading;
    m.reading = value;
}
void JsonObject::set_object(std::string_view key, JsonObject value) {
    Member& m = slot(key);
    m.kind = Kind::kObject;
    m.object = std::make_shared<const JsonObject>(std::move(value));
}

void append_reading_number(std::string& out, double v) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
    out.append(digits);
    if (digits.find('.') == std::string_view::npos) out.append(".0");
}

void JsonObject::write(std::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, m] : members_) {
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, key);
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
