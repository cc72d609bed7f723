#pragma once
// Fact compression: a FactInput blob becomes compact fact text,
//   id "." state "." time "|"  then per reading  id ">" state "." unit ":" value "|"
//   then "&" geohash "|", "#" base64url(url less "https://") "|", "@" base64url(msg)
// for the trailers that are present. Nothing is escaped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.hpp"
#include "compress/number_text.hpp"
#include "compress/standardise.hpp"
#include "compress/unit_code.hpp"

namespace qv {

// The last few unit and state texts met and what they became. A compressor
// never changes, so an encoding learnt once holds for every later fact of the
// same compressor: a batch keeps one of these for its whole run and spares the
// folding, the map lookups and the number parsing of repeated units.
class EncodingMemo {
public:
    // Appends encode(text) to out through `encode(out)` on a miss, the
    // remembered text on a hit.
    template <class Encode>
    void append(size_t table, std::string_view text, std::string& out, Encode&& encode) {
        Table& t = tables_[table];
        for (size_t i = 0; i < t.used; ++i) {
            const Entry& e = t.entries[i];
            if (e.key == text) {
                out += e.value;
                return;
            }
        }
        const size_t at = out.size();
        encode(out);
        if (text.size() > kMaxKey) return;
        Entry& e = t.entries[t.next];
        e.key.assign(text);
        e.value.assign(out, at, std::string::npos);
        t.next = (t.next + 1) % kEntries;
        if (t.used < kEntries) ++t.used;
    }

    static constexpr size_t kUnits = 0;
    static constexpr size_t kStates = 1;

private:
    static constexpr size_t kEntries = 8;
    static constexpr size_t kMaxKey = 64;  // long texts are rare and not worth a copy
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Table {
        std::array<Entry, kEntries> entries;
        size_t used = 0;
        size_t next = 0;
    };
    std::array<Table, 2> tables_;
};

// Appends the compact text of the FactInput blob `fact` to out. False when the
// blob does not parse; out then holds a partial text the caller cuts back.
// A memo, when given, must only ever have served this same compressor.
bool fact_compress(const Compressor& c, std::string_view fact, std::string& out, EncodingMemo* memo = nullptr);
std::optional<std::string> fact_compress(const Compressor& c, std::string_view fact);

// The time value of a fact timestamp: seconds below 1e11 become milliseconds
// when ts_to_ms is set; then truncation toward zero into 64 bits unsigned,
// NaN and negatives giving 0 and values from 2^64 on all ones.
uint64_t fact_time_value(double timestamp, bool ts_to_ms) noexcept;

// Appends the 8-character base64url text of the 6 low-order bytes of t.
void append_time_text(uint64_t t, std::string& out);

}  // namespace qv
