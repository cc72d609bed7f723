#pragma once
// The mask of a differential body: ceil(n / 8) bytes, most significant first,
// bit j set when value j changed; at most 128 values, so one 128-bit word.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

using DiffMask = unsigned __int128;

inline constexpr size_t kMaxDiffValues = 128;

inline constexpr size_t diff_mask_len(size_t n) noexcept { return (n + 7) / 8; }

inline void diff_mask_store(DiffMask mask, size_t len, char* out) noexcept {
    for (size_t i = 0; i < len; ++i) out[len - 1 - i] = static_cast<char>(static_cast<uint8_t>(mask >> (8 * i)));
}

// The mask of `bytes`, bits at n and above cleared (they name no value).
inline DiffMask diff_mask_load(std::string_view bytes, size_t n) noexcept {
    DiffMask mask = 0;
    for (char c : bytes) mask = (mask << 8) | static_cast<uint8_t>(c);
    if (n < kMaxDiffValues) mask &= (static_cast<DiffMask>(1) << n) - 1;
    return mask;
}

// Calls visit(j) for every set bit j in ascending order while it returns true;
// returns false when a visit did.
template <typename Visit>
inline bool diff_mask_each(DiffMask mask, Visit&& visit) {
    const uint64_t halves[2] = {static_cast<uint64_t>(mask), static_cast<uint64_t>(mask >> 64)};
    for (size_t h = 0; h < 2; ++h)
        for (uint64_t bits = halves[h]; bits != 0; bits &= bits - 1)
            if (!visit(h * 64 + static_cast<size_t>(std::countr_zero(bits)))) return false;
    return true;
}

}  // namespace qv
