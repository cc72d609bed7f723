// The decomposition export: output rule, a self-consistent layout whose
// pieces equal the internal decomposition, and fill-back to the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"
#include "compress/fact_decompose.hpp"
#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One buffer serves every run; an answer longer than 1 MiB is skipped below instead of being
    // checked.
    static std::string out(1 << 20, '\0');
    const std::string_view text = fuzz_view(data, size);
    // The sizing call, with no buffer and zero capacity, returns minus the needed length, or 0
    // when the text is refused.
    const int32_t need = qv_auto_decompose_input(data, size, nullptr, 0);
    const auto internal = qv::fact_decompose(text);
    // The export must accept exactly when the input is non-empty, valid UTF-8 and decomposable by
    // the internal routine.
    QV_FUZZ_CHECK((need != 0) == (size > 0 && qv::utf8_valid(text) && internal.has_value()));
    if (need == 0) return 0;
    QV_FUZZ_CHECK(need < 0);
    const size_t n = static_cast<size_t>(-need);
    if (n > out.size()) return 0;
    std::memset(out.data(), 0x5A, n);  // one byte short: nothing may be written
    QV_FUZZ_CHECK(qv_auto_decompose_input(data, size, reinterpret_cast<uint8_t*>(out.data()), n - 1) == need);
    for (size_t i = 0; i < n; ++i) QV_FUZZ_CHECK(out[i] == '\x5A');
    // With exactly the needed capacity, the same length comes back positive.
    QV_FUZZ_CHECK(qv_auto_decompose_input(data, size, reinterpret_cast<uint8_t*>(out.data()), n) == -need);

    // The layout is the timestamp length, the signature length and the piece count, then the
    // timestamp and signature bytes, then each piece length-prefixed, with nothing after.
    qv::ByteReader r(out.data(), n);
    uint32_t ts_len = 0, sig_len = 0, count = 0;
    std::string_view ts, sig, piece;
    QV_FUZZ_CHECK(r.u32(ts_len) && r.u32(sig_len) && r.u32(count) && r.bytes(ts_len, ts) && r.bytes(sig_len, sig));
    std::vector<std::string> vals;
    for (uint32_t i = 0; i < count; ++i) {
        QV_FUZZ_CHECK(r.lp_bytes(piece));
        vals.emplace_back(piece);
    }
    QV_FUZZ_CHECK(r.at_end());
    QV_FUZZ_CHECK(ts == internal->ts && sig == internal->sig && vals == internal->vals);
    QV_FUZZ_CHECK(sig.find("{TS}") != std::string_view::npos);
    if (fills_back(text)) {
        std::string_view rest = text;
        // Fill-back rebuilds only the part after the first ";", because decomposition drops that
        // prefix.
        if (const size_t semi = rest.find(';'); semi != std::string_view::npos) rest.remove_prefix(semi + 1);
        QV_FUZZ_CHECK(fill_back(ts, std::string(sig), vals) == rest);
    }
    return 0;
}
