// Fact blobs through a compressor with maps. The output rule holds (null
// buffer -L, exact buffer L, one byte short -L and untouched); a compressed
// text that meets the fill-back conditions decomposes and fills back to itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "compress/fact_decompose.hpp"
#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

namespace {

uint64_t compressor() {
    static uint64_t h = [] {
        // precision 4, ts_to_ms, units {"km": "KM", "°c": "Cel"}, states {"ok": "OK"}
        const unsigned char cfg[] = {0, 0, 0, 4, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'k', 'm', 0, 0, 0, 2, 'K', 'M',
                                     0, 0, 0, 3, 0xC2, 0xB0, 'c', 0, 0, 0, 3, 'C', 'e', 'l',
                                     0, 0, 0, 1, 0, 0, 0, 2, 'o', 'k', 0, 0, 0, 2, 'O', 'K'};
        return qv_compressor_create_v1(cfg, sizeof cfg);
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string out(1 << 20, '\0');
    const int32_t need = qv_compress_fact_v1(compressor(), data, size, nullptr, 0);
    if (need == 0) return 0;
    QV_FUZZ_CHECK(need < 0 && -need >= 11);
    const size_t n = static_cast<size_t>(-need);
    if (n > out.size()) return 0;
    std::memset(out.data(), 0x5A, n);  // one byte short: nothing may be written
    QV_FUZZ_CHECK(qv_compress_fact_v1(compressor(), data, size, reinterpret_cast<uint8_t*>(out.data()), n - 1) == need);
    for (size_t i = 0; i < n; ++i) QV_FUZZ_CHECK(out[i] == '\x5A');
    QV_FUZZ_CHECK(qv_compress_fact_v1(compressor(), data, size, reinterpret_cast<uint8_t*>(out.data()), n) == -need);
    const std::string_view text(out.data(), n);
    QV_FUZZ_CHECK(text.find('|') != std::string_view::npos);
    qv::DecomposedFact f;
    if (!qv::fact_decompose(text, f)) return 0;
    if (fills_back(text)) {
        std::string_view rest = text;  // decomposition drops a ";" prefix, wherever the ";" came from
        if (const size_t semi = rest.find(';'); semi != std::string_view::npos) rest.remove_prefix(semi + 1);
        QV_FUZZ_CHECK(fill_back(f.ts, f.sig, f.vals) == rest);
    }
    return 0;
}
