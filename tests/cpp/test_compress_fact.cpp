// Fact compression: compact text layout, time text, value rounding, unit
// codes, standardisation, trailers and malformed fact blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compress/compressor_config.hpp"
#include "common/white_space.hpp"
#include "compress/fact_compress.hpp"
#include "test_blobs.hpp"

using namespace qv;
using qv_test::Blob;
using qv_test::config_blob;
using qv_test::fact_blob;
using qv_test::FactIn;
using qv_test::ReadingIn;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a Compressor from a config blob. A refused blob fails the test and returns a default
// Compressor, so the caller can go on.
Compressor make(uint32_t precision, bool ts_to_ms = false, const qv_test::Pairs& units = {},
                const qv_test::Pairs& states = {}) {
    auto c = compressor_parse_config(config_blob(precision, ts_to_ms ? 1 : 0, units, states));
    EXPECT_TRUE(c);
    return c ? *c : Compressor{};
}

// A failed compression is flagged and returns a marker text that no expected value equals.
std::string compress(const Compressor& c, const FactIn& f) {
    auto t = fact_compress(c, fact_blob(f));
    EXPECT_TRUE(t);
    return t ? *t : std::string("<failed>");
}

// encode_unit appends, so a fresh string holds exactly one unit's code.
std::string unit(const Compressor& c, std::string_view u) {
    std::string out;
    encode_unit(c, u, out);
    return out;
}

TEST(FactCompress, HeaderOnly) {
    // With no readings or trailers the text is the header alone: id, state and time joined by "."
    // and closed by "|".
    EXPECT_EQ(compress(make(4), FactIn{}), "dev.ok.AYvP5WgA|");
}

TEST(FactCompress, FullTextLayout) {
    const Compressor c = make(4, true, {{"°C", "Cel"}}, {{"ok", "OK"}});
    FactIn f;
    f.ts = 1700000000.0;
    // Traced: the state ok maps to OK and the unit °C to Cel. 12.3456 at scale 10^4 is 123456,
    // written w7e. 1000W becomes 1,kW, and 0.5 becomes 5000, written 1iE. An empty state stays
    // empty, an empty unit is written Z, and -3 becomes -30000, written -7NS.
    f.readings = {{"t1", "ok", 12.3456, "°C"}, {"h", "Wet", 0.5, "1000W"}, {"x.y", "", -3, ""}};
    f.geohash = "u4pru";
    // The url is written after "#" and closed by "|". The message goes after "@" with no closing
    // "|".
    f.url = "https://example.org/a?x=1";
    f.msg = "abc";
    EXPECT_EQ(compress(c, f),
              "dev.OK.AYvP5WgA|t1>OK.Cel:w7e|h>Wet.1,kW:1iE|x.y>.Z:-7NS|&u4pru|#ZXhhbXBsZS5vcmcvYT94PTE|@YWJj");
}

// With ts_to_ms, seconds are multiplied by 1000, so 1.7e9 gives the same text as 1.7e12 without
// it, but 1e11 is left as it is. Fractions are truncated. Negative, NaN and -inf times all share
// one text, and 2^64 and above, +inf included, share another.
TEST(FactCompress, TimeText) {
    struct Case {
        double ts;
        bool ts_to_ms;
        const char* text;
    };
    const Case cases[] = {
        {1700000000000.0, false, "AYvP5WgA"},
        {1700000000.0, true, "AYvP5WgA"},
        {1700000000.0, false, "AABlU_EA"},
        {1e11, true, "ABdIdugA"},  // 1e11 itself is not multiplied
        {1.9, false, "AAAAAAAB"},  // truncated
        {1.9999, true, "AAAAAAfP"},  // 1999.9 ms
        {-1.0, false, "AAAAAAAA"},
        {-1.0, true, "AAAAAAAA"},
        {kNaN, true, "AAAAAAAA"},
        {-kInf, false, "AAAAAAAA"},
        {18446744073709551616.0, false, "________"},
        {kInf, false, "________"},
        {1e300, true, "________"},
        {18446744073709549568.0, false, "______gA"},  // largest double below 2^64
    };
    for (const auto& k : cases) {
        FactIn f;
        f.ts = k.ts;
        EXPECT_EQ(compress(make(0, k.ts_to_ms), f), std::string("dev.ok.") + k.text + "|") << k.ts;
    }
}

// Scaled: x times scale is rounded half to even, with anything within 1e-12 of .5 counted as a
// tie. Infinities and NaN give 0, and finite results beyond int64 clamp to its limits. Unscaled:
// the scale is ignored, x is truncated toward zero, NaN gives 0 and infinities clamp.
TEST(EncodeNumber, RoundingAndSaturation) {
    struct Case {
        double x;
        int64_t scale;
        bool scaled;
        int64_t want;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {2.5, 1, true, 2},   {3.5, 1, true, 4},     {1.5, 1, true, 2},      {-2.5, 1, true, -2},
        {-0.5, 1, true, 0},  {0.4999, 1, true, 0},  {0.5001, 1, true, 1},   {-1.7, 1, true, -2},
        {0.5000000000001, 1, true, 0},  // within 1e-12 of a half: a tie, to even
        {0.500000000002, 1, true, 1},   {12.3456, 10000, true, 123456},
        {0, 10000, true, 0}, {-0.00004, 10000, true, 0}, {kInf, 10000, true, 0}, {-kInf, 1, true, 0},
        {kNaN, 1, true, 0},  {1e30, 1, true, kMax}, {-1e30, 1, true, kMin}, {1e15, 1000000000000000000LL, true, kMax},
        {3.9, 10000, false, 3}, {-3.9, 10000, false, -3}, {kNaN, 1, false, 0}, {1e19, 1, false, kMax},
        {-1e19, 1, false, kMin}, {kInf, 1, false, kMax},
    };
    for (const auto& k : cases) EXPECT_EQ(number_integer(k.x, k.scale, k.scaled), k.want) << k.x;
    std::string s;
    encode_number(12.3456, 10000, true, s);
    encode_number(-1000, 1, false, s);
    encode_number(-1e30, 1, true, s);
    // Codes are appended back to back: 123456 as w7e, -1000 as -g8 with the sign first, then the
    // code of the clamped INT64_MIN.
    EXPECT_EQ(s, "w7e-g8-aZl8N0y58M8");
}

TEST(EncodeUnit, EmptyMapsPrecision4) {
    const Compressor c = make(4);
    // At precision 4 with empty maps, Unicode white space is trimmed, and spaces inside are
    // dropped as in km / h. An empty unit or a lowercase unknown becomes Z. A leading number is
    // split off and written as its code, a comma and the rest. A metric prefix is taken when it
    // makes the number whole, as 1000W gives 1 kW. Otherwise a whole number is written plain and a
    // fractional one is scaled by 10^4, as 0.5 becomes 5000.
    const std::pair<const char*, const char*> cases[] = {
        {"", "Z"},
        {"unknown", "Z"},
        {"Unknown", "Unknown"},
        {"m/s2", "m/s2"},
        {"°C", "°C"},
        {" km / h ", "km/h"},
        {"25", "25"},
        {"m//s", "m//s"},
        {"m/", "m/"},
        {"/", "/"},
        {"1000W", "1,kW"},
        {"5000000Hz", "5,MHz"},
        {"1000000000Hz", "1,GHz"},
        {"20m", "2,dam"},
        {"1500g", "2q,dag"},  // 1.5 is not whole, so the factor 10 applies
        {"12345W", "3d7,W"},  // no factor gives a whole number
        {"1e5Pa", "1C,kPa"},
        {"0.5V", "1iE,V"},
        {"2.50V", "6ve,V"},
        {"+5.0km", "5,km"},
        {"-5m", "-5,m"},
        {"-1000W", "-g8,W"},  // negatives take no symbol
        {"2.5", "2,5"},        // the trailing digits are cut off first
        {"1e5", "1,e5"},
        {"info", "0,o"},
        {"NaNm", "0,m"},
        {"infinity", "0,"},
        {"-INFx", "0,x"},
        {"1e400m", "0,m"},
        {"-1e400m", "0,m"},
        {"1e-400m", "0,m"},
        {"5e", "5,e"},
        {".5e+x", "1iE,e+x"},
        {"1000W/ m2", "1,kW/m2"},
        {"\xC2\xA0km\xE3\x80\x80", "km"},          // no-break and ideographic spaces
        {"\t\xC2\x85km\n", "km"},                   // next line is white space too
        {"\xE2\x80\x8Bkm", "\xE2\x80\x8Bkm"},       // zero width space is not
        {"\xE2\x80\xAF" "10m\xE2\x80\xA8", "1,dam"},  // narrow no-break space, line separator
        {"1,5V", "1,,5V"},
        {"0x10", "0,x10"},
    };
    // Infinite, NaN or overflowing prefixes such as the inf in info, NaN or 1e400 are written as 0
    // and keep the rest. 1e-400 underflows to 0. In 1,5 and 0x10, only the digits before the comma
    // or the x form the number.
    for (const auto& [u, want] : cases) EXPECT_EQ(unit(c, u), want) << u;
}

TEST(EncodeUnit, MapsApplyToFoldedUnitText) {
    // Unit map keys are matched against the folded unit text after any prefix symbol has joined
    // it, and the empty key matches an empty rest.
    const Compressor c = make(4, false, {{"km", "KM"}, {"kw", "kW"}, {"dam", "decametre"}, {"", "none"}});
    const std::pair<const char*, const char*> cases[] = {
        {"Km", "KM"},
        {"5KM", "5,KM"},
        {"1000m", "1,KM"},  // the symbol joins the text before the lookup
        {"1000W", "1,kW"},
        {"20M", "2,decametre"},
        {"25", "none25"},  // the empty rest is looked up too
        {"3", "none3"},
    };
    for (const auto& [u, want] : cases) EXPECT_EQ(unit(c, u), want) << u;
}

// A prefix is an optional sign, then digits with at most one point and at least one digit, then an
// exponent only when digits follow it; inf, infinity or nan in any case also count. A lone sign or
// point, a leading space, or a non-ASCII digit gives 0.
TEST(NumberPrefix, LongestAcceptedPrefix) {
    const std::pair<const char*, size_t> cases[] = {
        {"", 0},       {"+", 0},       {"-", 0},         {".", 0},           {"+.", 0},     {"e5", 0},
        {"+-1", 0},    {" 1", 0},      {"in", 0},        {"na", 0},          {"1", 1},      {"1.", 2},
        {".5", 2},     {"1.5e", 3},    {"1.5e+", 3},     {"1.5e+3", 6},      {"1e5x", 3},   {"12.e-7", 6},
        {"inf", 3},    {"INFINITY", 8}, {"infinit", 3},  {"infinityx", 8},   {"nan", 3},    {"NaNa", 3},
        {"-inf", 4},   {"+nan", 4},    {"0x10", 1},      {"1,5", 1},         {"1_000", 1},  {"\xD9\xA1", 0},
        {"5\xC2\xB5", 1},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(number_prefix_length(s), want) << s;
}

// Results are correctly scaled as a whole: 400 digits times 1e-90 is still beyond the double
// range, and 1e-501 times 1e+100 is still below it. Underflow keeps the sign of zero, and
// subnormals survive.
TEST(NumberPrefix, ValuesBeyondTheDoubleRange) {
    EXPECT_EQ(number_value("1e400"), kInf);
    EXPECT_EQ(number_value("-1e400"), -kInf);
    EXPECT_EQ(number_value("1" + std::string(400, '0')), kInf);
    EXPECT_EQ(number_value("1" + std::string(400, '0') + "e-90"), kInf);
    EXPECT_EQ(number_value("1e-400"), 0.0);
    EXPECT_FALSE(std::signbit(number_value("1e-400")));
    EXPECT_TRUE(std::signbit(number_value("-1e-400")));
    EXPECT_EQ(number_value("0." + std::string(500, '0') + "1e+100"), 0.0);
    EXPECT_EQ(number_value("1e-310"), 1e-310);  // subnormal, not zero
    EXPECT_EQ(number_value("4e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(number_value("1e99999999999999999999999"), kInf);
    EXPECT_EQ(number_value("+12.5"), 12.5);
    EXPECT_TRUE(std::isnan(number_value("NaN")));
    EXPECT_EQ(number_value("-Infinity"), -kInf);
}

TEST(NumberPrefix, LongUnitsStayLinear) {
    // A long digit run followed by letters: one scan finds the prefix.
    const std::string digits(200000, '7');
    const Compressor c = make(0);
    EXPECT_EQ(unit(c, digits + "x"), "0,x");  // 7.7e199999 is infinite
    // The prefix covers both digit runs and the point but not the bare e: 2 × 200000 + 1.
    EXPECT_EQ(number_prefix_length(digits + "." + digits + "e"), 2 * digits.size() + 1);
}

// Characters with the Unicode White_Space property are stripped, as whole UTF-8 sequences, from
// both ends only. Zero width space and the byte order mark are outside that set and stay.
TEST(TrimWhiteSpace, UnicodePropertyBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\n\v\f\r x \r", "x"},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA9\xE2\x81\x9F\xE3\x80\x80", "x"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                // byte order mark
        {"\xC2\xA0", ""},
        {"a b", "a b"},
        {"\x82\x85x\x82\x85", "\x82\x85x\x82\x85"},  // stray continuation bytes are not NEL
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(StandardiseText, FoldsForLookupOnly) {
    // The text is lowercased on ASCII letters for the lookup only. A miss returns the input
    // unchanged, so "\xC3\xA4rger" misses the key stored as "\xC3\x84rger".
    const Compressor c = make(0, false, {}, {{"ok", "OK"}, {"\xC3\x84rger", "Bad"}});
    const std::pair<const char*, const char*> cases[] = {
        {"ok", "OK"},         {"Ok", "OK"},           {"OK", "OK"},
        {"Warn", "Warn"},     {"\xC3\x84RGER", "Bad"}, {"\xC3\xA4rger", "\xC3\xA4rger"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(standardise_text(c.state_map, s), want) << s;
    // Texts too long for the stack buffer are looked up the same way.
    const std::string long_key(300, 'q');
    const Compressor big = make(0, false, {}, {{long_key, "long"}});
    // 300 Q's fold to the stored key, while 299 Q's match no key and come back unfolded.
    EXPECT_EQ(standardise_text(big.state_map, std::string(300, 'Q')), "long");
    EXPECT_EQ(standardise_text(big.state_map, std::string(299, 'Q')), std::string(299, 'Q'));
}

TEST(FactCompress, Trailers) {
    struct Case {
        std::optional<std::string> geohash, url, msg;
        const char* tail;
    };
    const Case cases[] = {
        {"u4pru", {}, {}, "&u4pru|"},
        {"", {}, {}, "&|"},
        {{}, "https://example.org/a?x=1", {}, "#ZXhhbXBsZS5vcmcvYT94PTE|"},
        {{}, "HTTPS://x", {}, "#SFRUUFM6Ly94|"},
        {{}, "http://x", {}, "#aHR0cDovL3g|"},
        {{}, "https:/", {}, "#aHR0cHM6Lw|"},
        {{}, "https://", {}, "#|"},
        {{}, "https://https://ab", {}, "#aHR0cHM6Ly9hYg|"},  // only one prefix goes
        {{}, {}, "abc", "@YWJj"},
        {{}, {}, "ab", "@YWI"},
        {{}, {}, "\xC3\xBC", "@w7w"},
        {{}, {}, "", "@"},
        {"a|b", "https://ab", "ab", "&a|b|#YWI|@YWI"},
    };
    for (const auto& k : cases) {
        FactIn f;
        f.geohash = k.geohash;
        f.url = k.url;
        f.msg = k.msg;
        EXPECT_EQ(compress(make(0), f), std::string("dev.ok.AYvP5WgA|") + k.tail);
    }
}

TEST(FactCompress, SeparatorsInTextsAreCopiedVerbatim) {
    FactIn f;
    f.id = "a.b|c";
    f.s = "s>t";
    f.readings = {{"r:1", "x;y", 1, "m"}};
    // Ids, states and units are copied with their separators. x;y is no state key, so it stays as
    // it is, and the unit m at precision 0 is written m with the value 1.
    EXPECT_EQ(compress(make(0), f), "a.b|c.s>t.AYvP5WgA|r:1>x;y.m:1|");
}

TEST(FactCompress, MalformedBlobsFail) {
    const Compressor c = make(4);
    FactIn f;
    f.readings = {{"t1", "ok", 1.5, "m"}, {"t2", "", 2, ""}};
    f.geohash = "g";
    f.url = "u";
    f.msg = "m";
    const std::string good = fact_blob(f);
    ASSERT_TRUE(fact_compress(c, good));
    // Every cut of a good blob must fail, and so must one extra byte, so the reader needs the blob
    // to end right after the message field.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(fact_compress(c, good.substr(0, n))) << n;
    EXPECT_FALSE(fact_compress(c, good + 'x'));

    // Invalid UTF-8 in each string field in turn.
    const std::string bad = "\xC0\xAF";
    // Copies the good fact, applies one edit, and reports whether it still compresses.
    const auto with = [&](auto edit) {
        FactIn g = f;
        edit(g);
        return fact_compress(c, fact_blob(g)).has_value();
    };
    EXPECT_FALSE(with([&](FactIn& g) { g.id = bad; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.s = bad; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.readings[1].id = bad; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.readings[1].s = bad; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.readings[1].u = "m\xFF"; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.geohash = bad; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.url = "https://\xED\xA0\x80"; }));
    EXPECT_FALSE(with([&](FactIn& g) { g.msg = "\xE2\x82"; }));

    // Counts and lengths beyond the input.
    EXPECT_FALSE(fact_compress(c, Blob().str("d").str("s").f64(1).u32(0xFFFFFFFFu).b));
    // The count says 3 readings, but only one is present.
    EXPECT_FALSE(fact_compress(c, Blob().str("d").str("s").f64(1).u32(3).str("r").str("s").f64(1).str("u").b));
    // 0xFFFFFFFF in the id's length slot is refused rather than read as an absent field.
    EXPECT_FALSE(fact_compress(c, Blob().u32(0xFFFFFFFFu).str("s").f64(1).u32(0).b));  // id has no absent marker
    // After zero readings, a length of 0xFFFFFFFE for the next field runs past the end.
    EXPECT_FALSE(fact_compress(c, Blob().str("d").str("s").f64(1).u32(0).u32(0xFFFFFFFEu).b));
    // Time and count need 12 bytes together.
    EXPECT_FALSE(fact_compress(c, Blob().str("d").str("s").f64(1).b));
}

TEST(FactCompress, AppendsToExistingText) {
    const Compressor c = make(0);
    std::string out = "prefix;";
    // Given an output string, fact_compress appends to it and keeps the text already there.
    ASSERT_TRUE(fact_compress(c, fact_blob(FactIn{}), out));
    EXPECT_EQ(out, "prefix;dev.ok.AYvP5WgA|");
}

}  // namespace
