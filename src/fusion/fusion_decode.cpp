/*
 * Rebuilds a fact on the receiver: fusion_decode finds the source's registry, tid's template and
 * its stored values, lets apply_differential rewrite changed values in place, then fills the
 * template with ts and the stored values; a heartbeat changes nothing and only refills.
 */
#include "fusion/fusion_decode.hpp"

#include "common/byte_reader.hpp"
#include "fusion/diff_mask.hpp"
#include "fusion/template_fill.hpp"
#include "packet/command.hpp"

namespace qv {

namespace {

bool apply_differential(Values& stored, std::string_view payload) {
    const size_t n = stored.size();
    // This matches the encoder, which sends such templates whole.
    if (n > kMaxDiffValues) return false;
    ByteReader rd(payload);
    std::string_view mask_bytes;
    if (!rd.bytes(diff_mask_len(n), mask_bytes)) return false;
    if (n == 0) return true;

    // Each set bit j, in order, reads a length byte and then that many bytes into stored[j]; a
    // short read fails the walk.
    return diff_mask_each(diff_mask_load(mask_bytes, n), [&](size_t j) {
        uint8_t len = 0;
        std::string_view v;
        if (!rd.u8(len) || !rd.bytes(len, v)) return false;
        stored[j].assign(v);
        return true;
    });  // bytes after the last value are not read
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

    // Secure codes such as 171 fall into the refusal branch here, so callers pass base codes.
    if (cmd == kCmdDiff) {
        if (!apply_differential(stored, payload)) return std::nullopt;
    } else if (cmd != kCmdHeartbeat) {
        return std::nullopt;
    }
    return template_fill(sig_it->second, ts, stored);
}

}  // namespace qv
