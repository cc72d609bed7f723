// Compressor configuration blobs: layout, limits, folding and refusals.
#include <gtest/gtest.h>

#include "compress/compressor_config.hpp"
#include "test_blobs.hpp"

using qv::compressor_parse_config;
using qv_test::Blob;
using qv_test::config_blob;

namespace {

// A u32 precision, a flag byte and two u32 pair counts make up the 13 bytes; precision 0 gives
// scale 10^0 = 1.
TEST(CompressorConfig, SmallestConfiguration) {
    const std::string blob = config_blob(0, 0);
    ASSERT_EQ(blob.size(), 13u);
    auto c = compressor_parse_config(blob);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->scale, 1);
    EXPECT_FALSE(c->ts_to_ms);
    EXPECT_TRUE(c->unit_map.empty());
    EXPECT_TRUE(c->state_map.empty());
}

// Scale is 10^precision up to precision 18, since 10^18 still fits int64; 19 and above are
// refused. Any nonzero flag byte, 0xFF included, turns on ts_to_ms.
TEST(CompressorConfig, PrecisionAndFlag) {
    struct Case {
        uint32_t precision;
        uint8_t flag;
        bool ok;
        int64_t scale;
        bool ts_to_ms;
    };
    const Case cases[] = {
        {0, 1, true, 1, true},
        {4, 0xFF, true, 10000, true},
        {18, 0, true, 1000000000000000000LL, false},
        {19, 0, false, 0, false},
        {0xFFFFFFFFu, 0, false, 0, false},
    };
    for (const auto& k : cases) {
        auto c = compressor_parse_config(config_blob(k.precision, k.flag));
        ASSERT_EQ(c.has_value(), k.ok) << k.precision;
        if (!c) continue;
        EXPECT_EQ(c->scale, k.scale);
        EXPECT_EQ(c->ts_to_ms, k.ts_to_ms);
    }
}

// Keys are lowercased on ASCII letters only: in "\xC3\x84" "B" the first two bytes stay and only B
// becomes b. KM and km fold to one key and the later value, Km, wins; the empty key is kept, and
// values keep their case.
TEST(CompressorConfig, KeysFoldOnAsciiOnlyAndLaterPairWins) {
    auto c = compressor_parse_config(config_blob(
        2, 0, {{"KM", "km"}, {"km", "Km"}, {"\xC3\x84" "B", "x"}, {"", ""}, {"DegC", "Cel"}},
        {{"OK", "OK"}, {"Warn", "W"}, {"warn", "w2"}}));
    ASSERT_TRUE(c);
    const qv::StringMap<std::string> units = {{"km", "Km"}, {"\xC3\x84" "b", "x"}, {"", ""}, {"degc", "Cel"}};
    const qv::StringMap<std::string> states = {{"ok", "OK"}, {"warn", "w2"}};
    EXPECT_EQ(c->unit_map, units);
    EXPECT_EQ(c->state_map, states);
}

TEST(CompressorConfig, EveryTruncationAndAnExtraByteFail) {
    const std::string blob = config_blob(4, 1, {{"kWh", "KWH"}, {"x", ""}}, {{"on", "ON"}});
    ASSERT_TRUE(compressor_parse_config(blob));
    // Cutting the blob at every length short of the full one must fail, so each field has to be
    // present in full.
    for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(compressor_parse_config(blob.substr(0, n))) << n;
    // A trailing byte fails too, so the parser must use up the blob exactly.
    EXPECT_FALSE(compressor_parse_config(blob + '\0'));
}

TEST(CompressorConfig, RefusedContents) {
    // Kinds of bad bytes: an invalid lead byte, an overlong form, a surrogate, a sequence cut
    // short, and a stray continuation byte.
    const std::string bad_utf8[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "a\x80"};
    // Each is tried in turn as unit key, unit value, state key and state value.
    for (const auto& s : bad_utf8) {
        EXPECT_FALSE(compressor_parse_config(config_blob(0, 0, {{s, "v"}})));
        EXPECT_FALSE(compressor_parse_config(config_blob(0, 0, {{"k", s}})));
        EXPECT_FALSE(compressor_parse_config(config_blob(0, 0, {}, {{s, "v"}})));
        EXPECT_FALSE(compressor_parse_config(config_blob(0, 0, {}, {{"k", s}})));
    }
    // Counts far beyond the input fail at the first missing pair.
    EXPECT_FALSE(compressor_parse_config(Blob().u32(0).u8(0).u32(0xFFFFFFFFu).u32(0).b));
    EXPECT_FALSE(compressor_parse_config(Blob().u32(0).u8(0).u32(0).u32(0xFFFFFFFFu).b));
    // A string length beyond the input.
    EXPECT_FALSE(compressor_parse_config(Blob().u32(0).u8(0).u32(1).u32(0xFFFFFFFFu).u32(0).u32(0).b));
    // State count missing.
    EXPECT_FALSE(compressor_parse_config(Blob().u32(0).u8(0).u32(0).b));
}

}  // namespace
