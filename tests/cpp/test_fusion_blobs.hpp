/*
 * Builds the byte strings that the fusion tests feed in. `put_lp` writes a 32-bit length and then
 * the text, and `put_values` writes a count and then each value length-prefixed. The apply,
 * receive and seed blobs and `frame` are built from these pieces, each in a fixed field order. The
 * frame header is written here by hand, so the tests compare the encoder's output against an
 * independent layout.
 */
#pragma once
// Builders for the fusion-state blobs and byte strings the fusion tests feed in.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "fusion/aid_registry.hpp"

namespace qv::test {

// Each int is cast to char, so raw bytes such as 0xFF or 0x01 can be written as numbers.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// The length is cast to uint32_t before it is written, then the bytes follow unchanged.
inline void put_lp(std::string& out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

inline void put_values(std::string& out, const Values& vals) {
    put_u32(out, static_cast<uint32_t>(vals.size()));
    for (const auto& v : vals) put_lp(out, v);
}

inline std::string apply_blob(uint32_t aid, bool force, std::string_view sig, const Values& vals) {
    std::string b;
    put_u32(b, aid);
    put_u8(b, force ? 1 : 0);
    put_lp(b, sig);
    put_values(b, vals);
    return b;
}

inline std::string receive_blob(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts,
                                std::string_view payload) {
    std::string b;
    put_u32(b, aid);
    put_u8(b, cmd);
    put_u32(b, tid);
    put_lp(b, ts);
    put_lp(b, payload);
    return b;
}

// One template entry inside a seed blob.
struct SeedTemplate {
    uint32_t tid;
    std::string sig;
    Values vals;
};

// After the source id and the template count, each template writes its id, its signature and its
// values, in vector order.
inline std::string seed_blob(uint32_t aid, const std::vector<SeedTemplate>& templates) {
    std::string b;
    put_u32(b, aid);
    put_u32(b, static_cast<uint32_t>(templates.size()));
    for (const auto& t : templates) {
        put_u32(b, t.tid);
        put_lp(b, t.sig);
        put_values(b, t.vals);
    }
    return b;
}

// A frame header written out byte by byte, independent of the frame writer.
inline std::string frame(uint8_t cmd, uint32_t tid, uint8_t flags, std::string_view payload = {}) {
    std::string f;
    put_u8(f, cmd);
    put_u32(f, tid);
    put_u8(f, flags);
    put_lp(f, payload);
    return f;
}

}  // namespace qv::test
