#pragma once
// The output rule every byte-result export applies in this one place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// n bytes copied and n returned when out is non-null and large enough; -n and
// nothing written otherwise; 0 for results above 2147483647 bytes.
int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept;
inline int32_t deliver(const std::string& result, uint8_t* out, size_t out_cap) noexcept {
    return deliver(std::string_view(result), out, out_cap);
}
// No result: 0, nothing written.
inline int32_t deliver(const std::optional<std::string>& result, uint8_t* out, size_t out_cap) noexcept {
    return result ? deliver(std::string_view(*result), out, out_cap) : 0;
}

}  // namespace qv
