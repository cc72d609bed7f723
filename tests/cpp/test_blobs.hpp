/*
 * Builds test inputs byte by byte: Blob appends big-endian integers, doubles as their IEEE bits
 * and strings after a 32-bit length, and config_blob and fact_blob lay out configuration and fact
 * records in a fixed field order with it.
 */
#pragma once
// Builders for the configuration and fact blobs used by the tests.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

struct Blob {
    std::string b;
    Blob& u8(uint8_t v) {
        b.push_back(static_cast<char>(v));
        return *this;
    }
    Blob& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
        return *this;
    }
    // The double's bit pattern goes out most significant byte first: 1.5 is 3F F8 00 00 00 00 00
    // 00.
    Blob& f64(double v) {
        uint64_t bits = std::bit_cast<uint64_t>(v);
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(bits >> s));
        return *this;
    }
    Blob& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b += s;
        return *this;
    }
    // An absent value is the length 0xFFFFFFFF with no bytes after it, which sets it apart from an
    // empty string of length 0.
    Blob& opt(const std::optional<std::string>& s) {
        if (!s) return u32(0xFFFFFFFFu);
        return str(*s);
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Precision and flag, then the count and key-value strings of units, then the count and key-value
// strings of states.
inline std::string config_blob(uint32_t precision, uint8_t flag, const Pairs& units = {}, const Pairs& states = {}) {
    Blob b;
    b.u32(precision).u8(flag).u32(static_cast<uint32_t>(units.size()));
    for (const auto& [k, v] : units) b.str(k).str(v);
    b.u32(static_cast<uint32_t>(states.size()));
    for (const auto& [k, v] : states) b.str(k).str(v);
    return b.b;
}

struct ReadingIn {
    std::string id, s;
    double v = 0;
    std::string u;
};

struct FactIn {
    std::string id = "dev", s = "ok";
    double ts = 1700000000000.0;
    std::vector<ReadingIn> readings;
    std::optional<std::string> geohash, url, msg;
};

inline std::string fact_blob(const FactIn& f) {
    Blob b;
    b.str(f.id).str(f.s).f64(f.ts).u32(static_cast<uint32_t>(f.readings.size()));
    for (const auto& r : f.readings) b.str(r.id).str(r.s).f64(r.v).str(r.u);
    b.opt(f.geohash).opt(f.url).opt(f.msg);
    return b.b;
}

inline std::string sig_marker() { return std::string(1, '\x01'); }

}  // namespace qv_test
