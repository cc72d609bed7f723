// Compression and decomposition allocate nothing per reading once their
// output buffers have room. Counts operator new calls on the calling thread
// while a probe is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "compress/compressor_config.hpp"
#include "compress/fact_compress.hpp"
#include "compress/fact_decompose.hpp"
#include "test_blobs.hpp"

// The replacement pair below matches malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool g_armed = false;
thread_local size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (g_armed) ++g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Every plain form is replaced together, so memory that a shared library
// allocates with one form and this binary frees with another stays matched.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_armed) ++g_allocs;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct AllocProbe {
    AllocProbe() {
        g_allocs = 0;
        g_armed = true;
    }
    ~AllocProbe() { g_armed = false; }
    size_t count() const { return g_allocs; }
};

TEST(CompressAllocations, NoneOnceBuffersHaveRoom) {
    auto c = qv::compressor_parse_config(qv_test::config_blob(
        4, 1, {{"degc", "Cel"}, {"kwh", "kWh"}, {"m", "metre"}}, {{"ok", "OK"}, {"warn", "W"}}));
    ASSERT_TRUE(c);
    qv_test::FactIn f;
    f.readings = {{"t1", "OK", 21.5123, "DegC"}, {"h1", "Warn", 0.0042, "1000W"}, {"p2", "fault", 101.3251, "2.5e3Pa/m"}};
    f.geohash = "u4pruydqqvj";
    const std::string blob = qv_test::fact_blob(f);

    std::string out;
    out.reserve(4096);
    qv::DecomposedFact d;
    ASSERT_TRUE(qv::fact_compress(*c, blob, out));  // first run sizes d's buffers
    ASSERT_TRUE(qv::fact_decompose(out, d));
    const std::string text = out;
    {
        AllocProbe probe;
        out.clear();
        ASSERT_TRUE(qv::fact_compress(*c, blob, out));
        ASSERT_TRUE(qv::fact_decompose(out, d));
        EXPECT_EQ(probe.count(), 0u);
    }
    EXPECT_EQ(out, text);
    EXPECT_EQ(d.vals.size(), 6u);
}

}  // namespace
