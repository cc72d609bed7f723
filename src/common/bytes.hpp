#pragma once
// Byte strings travel as std::string: binary-safe, small-buffer optimised, and
// the natural key type for the hash maps that hold signatures.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"  // put_u8 ... put_u64 for Bytes

namespace qv {

using Bytes = std::string;
using BytesView = std::string_view;

inline BytesView as_view(const uint8_t* p, size_t n) noexcept {
    return BytesView(reinterpret_cast<const char*>(p), n);
}

}  // namespace qv
