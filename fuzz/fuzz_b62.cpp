// Base62: decoding any text never crashes and accepts exactly the grammar
// (optional "-", then one or more alphabet digits); encoding then decoding is
// the identity, and a canonical text in range encodes back to itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

namespace {

bool is_digit62(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string c_text = text.c_str();  // what the decoder sees: up to the first NUL

    size_t digits_at = !c_text.empty() && c_text[0] == '-' ? 1 : 0;
    bool grammar = c_text.size() > digits_at;
    for (size_t i = digits_at; i < c_text.size(); ++i) grammar = grammar && is_digit62(c_text[i]);

    int32_t ok = 5;
    const int64_t v = qv_b62_decode_i64(text.c_str(), &ok);
    QV_FUZZ_CHECK(ok == (grammar ? 1 : 0));
    if (!ok) QV_FUZZ_CHECK(v == 0);
    QV_FUZZ_CHECK(qv_b62_decode_i64(text.c_str(), nullptr) == v);

    if (ok) {
        char buf[13];
        QV_FUZZ_CHECK(qv_b62_encode_i64(v, buf, sizeof buf) == 1);
        int32_t ok2 = 0;
        QV_FUZZ_CHECK(qv_b62_decode_i64(buf, &ok2) == v && ok2 == 1);
        // Up to 10 digits never wraps; without leading zeros and "-0" the text is canonical.
        const size_t n_digits = c_text.size() - digits_at;
        const bool canonical = n_digits <= 10 && (c_text[digits_at] != '0' || (n_digits == 1 && digits_at == 0));
        if (canonical) QV_FUZZ_CHECK(c_text == buf);
    }
    if (size >= 8) {
        int64_t x;
        std::memcpy(&x, data, 8);
        char buf[13];
        std::memset(buf, 0x5A, sizeof buf);
        QV_FUZZ_CHECK(qv_b62_encode_i64(x, buf, sizeof buf) == 1);
        const size_t len = std::strlen(buf);
        int32_t ok2 = 0;
        QV_FUZZ_CHECK(qv_b62_decode_i64(buf, &ok2) == x && ok2 == 1);
        // One byte short of text and NUL: refused, buffer untouched.
        char small[13];
        std::memset(small, 0x5A, sizeof small);
        QV_FUZZ_CHECK(qv_b62_encode_i64(x, small, len) == 0);
        for (char c : small) QV_FUZZ_CHECK(c == 0x5A);
    }
    return 0;
}
