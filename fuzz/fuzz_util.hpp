#pragma once
// Shared by the harnesses: an abort with a message for broken invariants (the
// fuzzer reports it as a crash), byte views, one reusable output buffer and
// the periodic forgetting of long-lived state; the fill-back oracle comes from
// tests/support.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/fill_back.hpp"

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

using qv_test::fill_back;
using qv_test::fills_back;
