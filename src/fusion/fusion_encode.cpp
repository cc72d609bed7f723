#include "fusion/fusion_encode.hpp"

#include <cstring>

#include "fusion/diff_mask.hpp"
#include "fusion/fusion_frame.hpp"
#include "packet/command.hpp"

namespace qv {

namespace {

// A differential body gives each changed value one length byte.
constexpr size_t kMaxDiffValueLen = 255;

bool same_value(const std::string& a, const std::string& b) noexcept {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_values(const Values& a, const Values& b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
    return true;
}

// A frame without payload: its 10 header bytes.
void bare_frame(std::string& out, uint8_t cmd, uint32_t tid, uint8_t flags) {
    out.resize(kFrameHeaderSize);
    fusion_frame_write_header(out.data(), cmd, tid, flags, 0);
}

}  // namespace

std::optional<std::string> fusion_encode(Registries& registries, uint32_t aid, bool force_full,
                                         std::string_view sig, Values&& vals, IdPolicy ids) {
    std::string out;
    fusion_encode(registries, aid, force_full, sig, std::move(vals), ids, out);
    return out;
}

void fusion_encode(Registries& registries, uint32_t aid, bool force_full, std::string_view sig, Values&& vals,
                   IdPolicy ids, std::string& out) {
    AidRegistry& registry = registry_for_aid(registries, aid);
    const Learned learned = learn_signature(registry, sig, ids);
    const uint32_t tid = learned.tid;
    const uint8_t n_flag = learned.is_new ? kNewTemplate : 0;
    if (ids.recycles()) registry.last_sent[tid] = ++registry.send_seq;
    Values& stored = registry.last_vals[tid];  // an empty list is bound when there is none

    auto full = [&]() {
        if (same_values(stored, vals)) return bare_frame(out, kCmdFull, tid, n_flag | kFullBody);
        stored = std::move(vals);
        bare_frame(out, kCmdFull, tid, n_flag | kFullBody | kValuesStored);
    };
    // A receiver learns a template only from a full packet, whether or not it has values.
    if (force_full || learned.is_new || stored.size() != vals.size()) return full();

    // One walk: collect the changed indices and the body size; a change that a
    // differential body cannot carry sends the fact whole instead.
    const size_t n = vals.size();
    DiffMask mask = 0;
    size_t value_bytes = 0;
    for (size_t j = 0; j < n; ++j) {
        const std::string& v = vals[j];
        if (same_value(stored[j], v)) continue;
        if (j >= kMaxDiffValues || v.size() > kMaxDiffValueLen) return full();
        mask |= static_cast<DiffMask>(1) << j;
        value_bytes += 1 + v.size();
    }
    if (mask == 0) return bare_frame(out, kCmdHeartbeat, tid, n_flag);

    // The receiver refuses differential bodies for templates of more than 128
    // values, so such a template travels whole instead.
    if (n > kMaxDiffValues) return full();

    const size_t m = diff_mask_len(n);
    const size_t payload_len = m + value_bytes;
    out.resize(kFrameHeaderSize + payload_len);
    fusion_frame_write_header(out.data(), kCmdDiff, tid, n_flag | kValuesStored,
                              static_cast<uint32_t>(payload_len));
    char* p = out.data() + kFrameHeaderSize;
    diff_mask_store(mask, m, p);
    p += m;
    diff_mask_each(mask, [&](size_t j) {
        std::string& v = vals[j];
        *p++ = static_cast<char>(v.size());
        if (!v.empty()) std::memcpy(p, v.data(), v.size());
        p += v.size();
        stored[j] = std::move(v);
        return true;
    });
}

}  // namespace qv
