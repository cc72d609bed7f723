#pragma once
// Byte strings travel as std::string: binary-safe, small-buffer optimised, and
// the natural key type for the hash maps that hold signatures.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using Bytes = std::string;
using BytesView = std::string_view;

inline BytesView as_view(const uint8_t* p, size_t n) noexcept {
    return BytesView(reinterpret_cast<const char*>(p), n);
}

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(Bytes& out, uint16_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 2);
}
inline void put_u32(Bytes& out, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}
inline void put_u64(Bytes& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v >> 32));
    put_u32(out, static_cast<uint32_t>(v));
}

}  // namespace qv
