#pragma once
// Shared by the harnesses: an abort with a message for broken invariants (the
// fuzzer reports it as a crash), byte views, one reusable output buffer and
// the periodic forgetting of long-lived state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define QV_FUZZ_CHECK(cond)                                                                     \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

inline std::string_view fuzz_view(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
inline const uint8_t* fuzz_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using FuzzIoFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

// Calls an (input, output) export with one large buffer kept across runs
// (allocating and clearing it per run would dominate the run time). Returns
// the result; `out` views the answer when the result is positive.
inline int32_t fuzz_call(FuzzIoFn fn, std::string_view in, std::string_view& out) {
    static std::vector<uint8_t> buf(1 << 20);
    const int32_t n = fn(fuzz_bytes(in), in.size(), buf.data(), buf.size());
    out = n > 0 ? std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n))
                : std::string_view();
    return n;
}

// True once every `period` calls: harnesses that grow process-wide state
// (learnt templates never go away) drop it that often so memory stays flat.
inline bool fuzz_every(unsigned period) {
    static unsigned runs = 0;
    return ++runs % period == 0;
}

// The receiver's rule: "{TS}" first, then each value into the first 0x01
// still in the text, every search from the start.
inline std::string fill_back(std::string_view ts, std::string sig, const std::vector<std::string>& vals) {
    const size_t at = sig.find("{TS}");
    if (at == std::string::npos) return "<no ts mark>";
    sig.replace(at, 4, ts);
    for (const auto& v : vals) {
        const size_t p = sig.find('\x01');
        if (p == std::string::npos) return "<no value mark>";
        sig.replace(p, 1, v);
    }
    return sig;
}

// Fill-back gives the text back when, after any ";" prefix, it has no 0x01 and
// no "{TS}" of its own, a non-empty body, no empty piece and a closing "|".
inline bool fills_back(std::string_view text) {
    if (const size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);
    const size_t bar = text.find('|');
    return bar != std::string_view::npos && bar + 1 < text.size() && text.back() == '|' &&
           text.find('\x01') == std::string_view::npos && text.find("{TS}") == std::string_view::npos &&
           text.find("||") == std::string_view::npos;
}
