#pragma once
// Compact JSON answers: no white space, members in ascending byte order of
// their keys at every level, a later member replacing an earlier one of the
// same key. Reading values print as the shortest decimal that reads back as
// the same double, always with a fractional part.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class JsonObject {
public:
    void set_string(std::string_view key, std::string value);
    void set_uint(std::string_view key, uint64_t value);
    void set_bool(std::string_view key, bool value);
    void set_reading(std::string_view key, double value);
    void set_object(std::string_view key, JsonObject value);
    void reserve(size_t members) { members_.reserve(members); }

    // Writes the members sorted by key bytes; of members sharing a key only
    // the one set last is written.
    void write(std::string& out) const;

private:
    enum class Kind { kString, kUint, kBool, kReading, kObject };
    struct Member {
        std::string key;
        Kind kind = Kind::kString;
        std::string text;
        uint64_t uint = 0;
        double reading = 0;
        bool flag = false;
        std::shared_ptr<const JsonObject> object;
    };
    Member& add(std::string_view key, Kind kind);

    // Appended in setting order and sorted once when written: answers hold a
    // few dozen members, so this beats keeping an ordered map.
    std::vector<Member> members_;
};

// Shortest round-trip decimal of v in plain notation, with ".0" added when it has no fraction.
void append_reading_number(std::string& out, double v);

}  // namespace qv
