// Apply, receive-apply and seed blobs through the exports. A blob that does not parse (read
// here independently) and a refused seed leave the state exactly as it was;
// an apply frame fits the documented bound of input length + 26.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "capi/registries.hpp"
#include "common/byte_reader.hpp"
#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

namespace {

// Builds a canonical text of every registry so that two states compare equal whatever their map
// order: "aid/next_tid", then sorted items for signature to id, id to signature and last values.
// Each value is written as size:text so that values cannot run together; {"a,b"} gives ",3:a,b"
// while {"a","b"} gives ",1:a,1:b".
std::string snapshot(const qv::FusionState& s) {
    std::vector<std::string> parts;
    for (const auto& [aid, reg] : s.registries) {
        std::string p = std::to_string(aid) + "/" + std::to_string(reg.next_tid);
        std::vector<std::string> items;
        for (const auto& [sig, tid] : reg.sig_to_tid) items.push_back("s" + sig + "=" + std::to_string(tid));
        for (const auto& [tid, sig] : reg.tid_to_sig) items.push_back(std::string("t") + std::to_string(tid) + "=" + sig);
        for (const auto& [tid, vals] : reg.last_vals) {
            std::string v = std::string("v") + std::to_string(tid);
            for (const auto& x : vals) v.append(",").append(std::to_string(x.size())).append(":").append(x);
            items.push_back(v);
        }
        std::sort(items.begin(), items.end());
        for (auto& i : items) p += "|" + i;
        parts.push_back(p);
    }
    // Registries are sorted as well, so their iteration order never shows.
    std::sort(parts.begin(), parts.end());
    std::string all;
    for (auto& p : parts) all += p + "\n";
    return all;
}

// Reads a u32 count, then that many length-prefixed strings, and fails at the first short read.
bool values(qv::ByteReader& r) {
    uint32_t n = 0;
    if (!r.u32(n)) return false;
    std::string_view v;
    for (uint32_t i = 0; i < n; ++i)
        if (!r.lp_bytes(v)) return false;
    return true;
}

// An apply blob is an aid, a force byte, a length-prefixed signature and a value list, with no
// trailing bytes.
bool apply_parses(std::string_view b) {
    qv::ByteReader r(b);
    uint32_t aid;
    uint8_t force;
    std::string_view sig;
    return r.u32(aid) && r.u8(force) && r.lp_bytes(sig) && values(r) && r.at_end();
}

// A receive blob is an aid, a command byte, a template id, a length-prefixed timestamp and a
// length-prefixed payload, with no trailing bytes.
bool receive_parses(std::string_view b) {
    qv::ByteReader r(b);
    uint32_t aid, tid;
    uint8_t cmd;
    std::string_view ts, payload;
    return r.u32(aid) && r.u8(cmd) && r.u32(tid) && r.lp_bytes(ts) && r.lp_bytes(payload) && r.at_end();
}

// A seed blob is an aid and a count, then count entries of id, signature and value list, with no
// trailing bytes.
bool seed_parses(std::string_view b) {
    qv::ByteReader r(b);
    uint32_t aid, count;
    if (!r.u32(aid) || !r.u32(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tid;
        std::string_view sig;
        if (!r.u32(tid) || !r.lp_bytes(sig) || !values(r)) return false;
    }
    return r.at_end();
}

}  // namespace

// Input: up to eight operations on one fresh state, each an operation byte and
// a blob (FuzzedDataProvider's random-length string, "\\ " ends it). The
// state is freed at the end, so every run starts from nothing and the memory
// of a run is balanced.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> out(1 << 20);
    FuzzedDataProvider p(data, size);
    const uint64_t handle = qv_fusion_state_create_v1();
    // The state is fetched through the registry, so snapshots read the very object that the
    // exports change.
    const std::shared_ptr<qv::FusionState> state = qv::fusion_state_registry().find(handle);
    QV_FUZZ_CHECK(state != nullptr);
    for (int op = 0; op < 8 && p.remaining_bytes() > 0; ++op) {
        // The operation byte modulo 3 picks apply, receive-apply or seed.
        const uint8_t kind = p.ConsumeIntegral<uint8_t>() % 3;
        const std::string blob = p.ConsumeRandomLengthString();
        // An empty blob goes in as a null pointer with length 0, which the exports must take as
        // empty input.
        const uint8_t* in = blob.empty() ? nullptr : fuzz_bytes(blob);
        switch (kind) {
            case 0: {
                const bool parses = apply_parses(blob);
                // A snapshot is needed only when the blob does not parse, since only then must the
                // state stay as it was.
                const std::string before = parses ? std::string() : snapshot(*state);
                const int32_t n = qv_fusion_state_apply_v1(handle, in, blob.size(), out.data(), out.size());
                if (!parses) QV_FUZZ_CHECK(n == 0 && snapshot(*state) == before);
                if (n != 0) {
                    // A frame is at least 10 bytes and at most 26 more than the blob, and its
                    // first byte is one of the base commands 63, 127 or 170.
                    QV_FUZZ_CHECK(n >= 10 && static_cast<size_t>(n) <= blob.size() + 26);
                    QV_FUZZ_CHECK(out[0] == 63 || out[0] == 127 || out[0] == 170);
                }
                break;
            }
            case 1: {
                const bool parses = receive_parses(blob);
                const std::string before = parses ? std::string() : snapshot(*state);
                const int32_t n = qv_fusion_state_receive_apply_v1(handle, in, blob.size(), out.data(), out.size());
                QV_FUZZ_CHECK(n >= 0);
                if (!parses) QV_FUZZ_CHECK(n == 0 && snapshot(*state) == before);
                break;
            }
            case 2: {
                const bool parses = seed_parses(blob);
                const std::string before = parses ? std::string() : snapshot(*state);
                const int32_t r = qv_fusion_state_seed_v1(handle, in, blob.size());
                // Seeding reports 1 exactly when the blob parses, and 0 otherwise.
                QV_FUZZ_CHECK(r == (parses ? 1 : 0));
                if (!parses) QV_FUZZ_CHECK(snapshot(*state) == before);
                break;
            }
        }
    }
    // Freeing the handle once must succeed, which leaves nothing of the run behind.
    QV_FUZZ_CHECK(qv_fusion_state_free_v1(handle) == 1);
    return 0;
}
