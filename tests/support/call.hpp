#pragma once
// Calls an (input, output) export with a sentinel-filled buffer of `cap`
// bytes: the result, the answer when one was written (empty otherwise), and
// whether the bytes outside the answer kept the sentinel (a refusal writes
// nothing; an answer writes nothing after its end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv_test {

struct Call {
    int32_t r;
    std::string out;
    bool rest_untouched;
};

using IoFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

inline Call call(IoFn fn, std::string_view in, size_t cap = 1 << 16) {
    constexpr char kSentinel = '\xA5';
    std::string buf(cap, kSentinel);
    const int32_t r =
        fn(reinterpret_cast<const uint8_t*>(in.data()), in.size(), reinterpret_cast<uint8_t*>(buf.data()), cap);
    const size_t written = r > 0 ? std::min(static_cast<size_t>(r), cap) : 0;
    const bool untouched = std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(written), buf.end(),
                                       [](char c) { return c == kSentinel; });
    return {r, buf.substr(0, written), untouched};
}

}  // namespace qv_test
