/*
 * Copies one finished result into the caller's buffer, or reports the room it needs as a negative
 * count.
 */
#include "capi/output.hpp"

#include <cstring>

namespace qv {

int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept {
    size_t n = result.size();
    if (n > 2147483647u) return 0;
    // Example: a 10-byte result with out_cap 4 returns -10 and writes nothing.
    if (out == nullptr || out_cap < n) return -static_cast<int32_t>(n);
    if (n) std::memcpy(out, result.data(), n);
    return static_cast<int32_t>(n);
}

}  // namespace qv
