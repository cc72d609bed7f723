#include "fusion/state_ops.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/byte_reader.hpp"
#include "fusion/fusion_decode.hpp"
#include "fusion/fusion_encode.hpp"

namespace qv {

namespace {

// A value count followed by that many length-prefixed values. A count larger
// than the remaining bytes could hold at 4 bytes per value is refused before
// anything is reserved.
bool read_values(ByteReader& rd, Values& out) {
    uint32_t count = 0;
    if (!rd.u32(count) || count > rd.remaining() / 4) return false;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view v;
        if (!rd.lp_bytes(v)) return false;
        out.emplace_back(v);
    }
    return true;
}

}  // namespace

std::optional<std::string> fusion_state_apply(FusionState& state, std::string_view blob) {
    ByteReader rd(blob);
    uint32_t aid = 0;
    uint8_t force = 0;
    std::string_view sig;
    Values vals;
    if (!rd.u32(aid) || !rd.u8(force) || !rd.lp_bytes(sig) || !read_values(rd, vals) || !rd.at_end())
        return std::nullopt;
    std::lock_guard lock(state.mu);
    return fusion_encode(state.registries, aid, force != 0, sig, std::move(vals));
}

std::optional<std::string> fusion_state_receive_apply(FusionState& state, std::string_view blob) {
    ByteReader rd(blob);
    uint32_t aid = 0, tid = 0;
    uint8_t cmd = 0;
    std::string_view ts, payload;
    if (!rd.u32(aid) || !rd.u8(cmd) || !rd.u32(tid) || !rd.lp_bytes(ts) || !rd.lp_bytes(payload) || !rd.at_end())
        return std::nullopt;
    std::lock_guard lock(state.mu);
    return fusion_decode(state.registries, aid, cmd, tid, ts, payload);
}

bool fusion_state_seed(FusionState& state, std::string_view blob) {
    ByteReader rd(blob);
    uint32_t aid = 0, count = 0;
    if (!rd.u32(aid) || !rd.u32(count)) return false;

    // Built whole before the lock, so a malformed blob changes nothing. A huge
    // count only runs until the bytes run out.
    AidRegistry fresh;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tid = 0;
        std::string_view sig;
        Values vals;
        if (!rd.u32(tid) || !rd.lp_bytes(sig) || !read_values(rd, vals)) return false;
        store_template(fresh, tid, std::string(sig), std::move(vals));
        largest = std::max(largest, tid);
    }
    if (!rd.at_end()) return false;
    fresh.next_tid = tid_successor(largest);

    {
        std::lock_guard lock(state.mu);
        std::swap(state.registries[aid], fresh);
    }
    return true;  // the replaced registry, now in fresh, is released outside the lock
}

}  // namespace qv
