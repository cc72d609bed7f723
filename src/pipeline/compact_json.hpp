#pragma once
// Compact JSON answers: no white space, members in ascending byte order of
// their keys at every level, a later member replacing an earlier one of the
// same key. Reading values print as the shortest decimal that reads back as
// the same double, always with a fractional part.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class JsonObject {
public:
    void set_string(std::string_view key, std::string value);
    void set_uint(std::string_view key, uint64_t value);
    void set_bool(std::string_view key, bool value);
    void set_reading(std::string_view key, double value);
    void set_object(std::string_view key, JsonObject value);

    bool has(std::string_view key) const { return members_.find(key) != members_.end(); }
    size_t size() const { return members_.size(); }

    void write(std::string& out) const;

private:
    enum class Kind { kString, kUint, kBool, kReading, kObject };
    struct Member {
        Kind kind = Kind::kString;
        std::string text;
        uint64_t uint = 0;
        double reading = 0;
        bool flag = false;
        std::shared_ptr<const JsonObject> object;
    };
    Member& slot(std::string_view key);

    // std::less<> on std::string compares as unsigned bytes: the byte order the answers need.
    std::map<std::string, Member, std::less<>> members_;
};

// Shortest round-trip decimal of v in plain notation, with ".0" added when it has no fraction.
void append_reading_number(std::string& out, double v);

}  // namespace qv
