#pragma once
// The one big-endian writer, the counterpart of ByteReader: appends to a byte
// string, or stores into room the caller has already sized (a length filled in
// after its body, a header written in place).
#include <cstdint>
#include <string>

namespace qv {

// Stores the low `bytes` bytes of v, most significant first; returns the end.
inline char* store_be(char* p, uint64_t v, int bytes) noexcept {
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>(v >> (8 * i));
    return p;
}
inline char* store_u8(char* p, uint8_t v) noexcept { return store_be(p, v, 1); }
inline char* store_u32(char* p, uint32_t v) noexcept { return store_be(p, v, 4); }
// The 6-byte time of packets and fact texts: the low 48 bits.
inline char* store_u48(char* p, uint64_t v) noexcept { return store_be(p, v, 6); }
inline char* store_u64(char* p, uint64_t v) noexcept { return store_be(p, v, 8); }

inline void put_be(std::string& out, uint64_t v, int bytes) {
    char b[8];
    out.append(b, static_cast<size_t>(store_be(b, v, bytes) - b));
}
inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, uint16_t v) { put_be(out, v, 2); }
inline void put_u32(std::string& out, uint32_t v) { put_be(out, v, 4); }
inline void put_u48(std::string& out, uint64_t v) { put_be(out, v, 6); }
inline void put_u64(std::string& out, uint64_t v) { put_be(out, v, 8); }

}  // namespace qv
