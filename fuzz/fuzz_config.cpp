// Compressor configuration blobs, against an independent reading of the
// layout: accepted exactly when it is well formed; a refused blob draws no
// handle (handles stay consecutive); an accepted one compresses a fact.
#include <cstdint>
#include <string>

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"
#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

namespace {

bool read_pairs(qv::ByteReader& r) {
    uint32_t n = 0;
    if (!r.u32(n)) return false;
    for (uint32_t i = 0; i < 2 * uint64_t(n); ++i) {
        std::string_view s;
        if (!r.lp_bytes(s) || !qv::utf8_valid(s)) return false;
    }
    return true;
}

bool well_formed(const uint8_t* data, size_t size) {
    qv::ByteReader r(data, size);
    uint32_t precision = 0;
    uint8_t flag = 0;
    return r.u32(precision) && precision <= 18 && r.u8(flag) && read_pairs(r) && read_pairs(r) && r.at_end();
}

// id "d", state "s", time 1e12, one reading (r, ok, 1.5, km), no trailers.
const std::string& sample_fact() {
    static const std::string f = [] {
        std::string b;
        auto u32 = [&b](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
        };
        auto str = [&](std::string_view s) {
            u32(static_cast<uint32_t>(s.size()));
            b.append(s);
        };
        auto f64 = [&b](uint64_t bits) {
            for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(bits >> s));
        };
        str("d");
        str("s");
        f64(0x426D1A94A2000000ull);  // 1e12
        u32(1);
        str("r");
        str("ok");
        f64(0x3FF8000000000000ull);  // 1.5
        str("km");
        for (int i = 0; i < 3; ++i) u32(0xFFFFFFFFu);
        return b;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t expected = 0;  // the next handle, once one has been seen
    const uint64_t h = qv_compressor_create_v1(data, size);
    QV_FUZZ_CHECK((h != 0) == well_formed(data, size));
    if (h == 0) return 0;
    if (expected != 0) QV_FUZZ_CHECK(h == expected);
    expected = h + 1;
    uint8_t out[256];
    const std::string& fact = sample_fact();
    QV_FUZZ_CHECK(qv_compress_fact_v1(h, fuzz_bytes(fact), fact.size(), out, sizeof out) > 0);
    QV_FUZZ_CHECK(qv_compressor_free_v1(h) == 1);
    QV_FUZZ_CHECK(qv_compress_fact_v1(h, fuzz_bytes(fact), fact.size(), out, sizeof out) == 0);
    return 0;
}
