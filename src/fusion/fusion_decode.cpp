#include "fusion/fusion_decode.hpp"

#include <bit>

#include "common/byte_reader.hpp"
#include "fusion/template_fill.hpp"
#include "packet/command.hpp"

namespace qv {

namespace {

constexpr size_t kMaxDiffValues = 128;

bool apply_differential(Values& stored, std::string_view payload) {
    const size_t n = stored.size();
    if (n > kMaxDiffValues) return false;
    const size_t m = (n + 7) / 8;
    ByteReader rd(payload);
    std::string_view mask_bytes;
    if (!rd.bytes(m, mask_bytes)) return false;
    if (n == 0) return true;

    unsigned __int128 mask = 0;
    for (char c : mask_bytes) mask = (mask << 8) | static_cast<uint8_t>(c);
    if (n < kMaxDiffValues) mask &= (static_cast<unsigned __int128>(1) << n) - 1;  // bits past the last value

    const uint64_t halves[2] = {static_cast<uint64_t>(mask), static_cast<uint64_t>(mask >> 64)};
    for (size_t h = 0; h < 2; ++h) {
        for (uint64_t bits = halves[h]; bits != 0; bits &= bits - 1) {
            const size_t j = h * 64 + static_cast<size_t>(std::countr_zero(bits));
            uint8_t len = 0;
            std::string_view v;
            if (!rd.u8(len) || !rd.bytes(len, v)) return false;
            stored[j].assign(v);
        }
    }
    return true;  // bytes after the last value are not read
}

}  // namespace

std::optional<std::string> fusion_decode(Registries& registries, uint32_t aid, uint8_t cmd, uint32_t tid,
                                         std::string_view ts, std::string_view payload) {
    const auto reg_it = registries.find(aid);
    if (reg_it == registries.end()) return std::nullopt;
    AidRegistry& registry = reg_it->second;
    const auto sig_it = registry.tid_to_sig.find(tid);
    if (sig_it == registry.tid_to_sig.end()) return std::nullopt;
    const auto vals_it = registry.last_vals.find(tid);
    if (vals_it == registry.last_vals.end()) return std::nullopt;
    Values& stored = vals_it->second;

    if (cmd == kCmdDiff) {
        if (!apply_differential(stored, payload)) return std::nullopt;
    } else if (cmd != kCmdHeartbeat) {
        return std::nullopt;
    }
    return template_fill(sig_it->second, ts, stored);
}

}  // namespace qv
