// Fact text decomposition, its byte layout, and the round trip from a fact
// blob through compression and decomposition back to the text.
#include <gtest/gtest.h>

#include <random>

#include "compress/compressor_config.hpp"
#include "compress/fact_compress.hpp"
#include "compress/fact_decompose.hpp"
#include "packet/base62.hpp"
#include "support/fill_back.hpp"
#include "test_blobs.hpp"

using namespace qv;
using qv_test::fact_blob;
using qv_test::FactIn;

namespace {

// The 0x01 byte that marks, in a signature, each place a value was cut out.
const std::string M(1, '\x01');

// One expected result: ts is the time text cut from the header, sig is the text with {TS} and
// markers where the time and values were, and vals holds the values in order.
struct Case {
    std::string text;
    bool ok;
    std::string ts, sig;
    std::vector<std::string> vals;
};

// Rules the rows trace. Everything up to and including the first ";" anywhere is dropped. The
// header runs to the first "|", and its last "." starts the time. An item with ">" and a later ":"
// gives two values, split at the first ">" and the last ":". Empty items vanish. A trailing "@"
// trailer still gets a closing "|" in sig.
TEST(FactDecompose, Table) {
    const Case cases[] = {
        {"7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|", true, "AYvP5WgA", "dev.ok.{TS}|t1>" + M + ":" + M + "|", {"OK.Cel", "w7e"}},
        {"dev.ok.AYvP5WgA|t1>OK.Cel:w7e|", true, "AYvP5WgA", "dev.ok.{TS}|t1>" + M + ":" + M + "|", {"OK.Cel", "w7e"}},
        {"a;b;x.y|", true, "y", "b;x.{TS}||", {}},
        {"dev.ok.|", true, "", "dev.ok.{TS}||", {}},
        {".|", true, "", ".{TS}||", {}},
        {"devok|r>a:b|", false, "", "", {}},
        {"dev.ok.T", false, "", "", {}},
        {"dev;ok.T|", true, "T", "ok.{TS}||", {}},
        {"", false, "", "", {}},
        {"d.s.T||r>a:b||", true, "T", "d.s.{TS}|r>" + M + ":" + M + "|", {"a", "b"}},
        {"d.s.T|r>a:b:c|", true, "T", "d.s.{TS}|r>" + M + ":" + M + "|", {"a:b", "c"}},
        {"d.s.T|r>x>y:1|", true, "T", "d.s.{TS}|r>" + M + ":" + M + "|", {"x>y", "1"}},
        {"d.s.T|r:x>y|", true, "T", "d.s.{TS}|r:x>y|", {}},  // the only ":" is before ">"
        {"d.s.T|r>:|", true, "T", "d.s.{TS}|r>" + M + ":" + M + "|", {"", ""}},
        {"d.s.T|r>ab|", true, "T", "d.s.{TS}|r>ab|", {}},
        {"d.s.T|&u4pru|", true, "T", "d.s.{TS}|&u4pru|", {}},
        {"d.s.T|r>a:1|@YWJj", true, "T", "d.s.{TS}|r>" + M + ":" + M + "|@YWJj|", {"a", "1"}},
        {"a.b.c.T|p>q.r:s|t>u.v:w|", true, "T",
         "a.b.c.{TS}|p>" + M + ":" + M + "|t>" + M + ":" + M + "|", {"q.r", "s", "u.v", "w"}},
        {"x.y|&a;b|", false, "", "", {}},  // cut at the ";": "b|" has no "."
    };
    // One object is reused for every row, so a ts, sig or vals left over from a longer earlier row
    // would show up as a mismatch.
    DecomposedFact reused;
    for (const auto& k : cases) {
        auto d = fact_decompose(k.text);
        ASSERT_EQ(d.has_value(), k.ok) << k.text;
        // The out-parameter form reports only success; after a failure the reused object's
        // contents are not checked.
        ASSERT_EQ(fact_decompose(k.text, reused), k.ok) << k.text;
        if (!d) continue;
        EXPECT_EQ(d->ts, k.ts) << k.text;
        EXPECT_EQ(d->sig, k.sig) << k.text;
        EXPECT_EQ(d->vals, k.vals) << k.text;
        // Reusing one object across texts of different shapes gives the same.
        EXPECT_EQ(reused.ts, k.ts);
        EXPECT_EQ(reused.sig, k.sig);
        EXPECT_EQ(reused.vals, k.vals);
    }
}

// Four bytes, most significant first: 8 gives 00 00 00 08.
std::string u32be(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

TEST(DecomposeLayout, Bytes) {
    const std::string sig = "dev.ok.{TS}|t1>" + M + ":" + M + "|";
    // The layout is the time length, signature length and value count as big-endian u32, then the
    // time and signature bytes, then each value as its length and its bytes. Here that is 12 + 8 +
    // 19 + (4 + 6) + (4 + 3) = 56.
    const std::string want = u32be(8) + u32be(static_cast<uint32_t>(sig.size())) + u32be(2) + "AYvP5WgA" + sig +
                             u32be(6) + "OK.Cel" + u32be(3) + "w7e";
    auto got = decompose_layout("7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->size(), 56u);

    // An empty time gives length 0, with a 10-byte signature and no values.
    EXPECT_EQ(*decompose_layout("d.s.|"), u32be(0) + u32be(10) + u32be(0) + "d.s.{TS}||");
    EXPECT_FALSE(decompose_layout("d.s.T|\xFF|"));  // not UTF-8
    // Text that does not decompose gives no layout.
    EXPECT_FALSE(decompose_layout("nothing"));
}

// Fills the signature back in by the receiver's rule; the generated texts hold
// no 0x01, so one left over means the signature has a marker too many.
std::string rebuild(const DecomposedFact& d) {
    // fill_back puts ts at {TS} and the values at the markers in order. It gives nothing when
    // there is no {TS} or there are too few markers.
    const auto out = qv_test::fill_back(d.ts, d.sig, d.vals);
    if (!out) return "<no ts marker or too few markers>";
    if (out->find('\x01') != std::string::npos) return "<too many markers>";
    return *out;
}

TEST(FactDecompose, RoundTripOfGeneratedFacts) {
    // Texts without the separators ; | > : nor "{TS}" or 0x01, and no message trailer.
    const std::vector<std::string> words = {"dev", "t1", "a.b", "Sensor-7", "x_y", "\xC3\xA9t\xC3\xA9", "OK", "ok",
                                            "", "warn", "42", "\xE2\x82\xAC"};
    const std::vector<std::string> units = {"", "unknown", "m/s2", "\xC2\xB0" "C", "1000W", "1500g", "km / h",
                                            "20m", "2.5", "info", "kWh", "m//s", "0.5V", "DegC"};
    auto c = compressor_parse_config(qv_test::config_blob(4, 1, {{"degc", "Cel"}, {"kwh", "kWh"}},
                                                          {{"ok", "OK"}, {"warn", "W"}}));
    ASSERT_TRUE(c);
    std::mt19937 rng(7);
    const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    DecomposedFact d;
    for (int iter = 0; iter < 500; ++iter) {
        FactIn f;
        f.id = pick(words);
        f.s = pick(words);
        // Integral times up to about 4.3e12, drawn from two generator outputs.
        f.ts = static_cast<double>(rng()) * 1000.0 + rng() % 1000;
        const int n = static_cast<int>(rng() % 6);
        std::vector<int64_t> scaled;
        for (int i = 0; i < n; ++i) {
            // Values are whole multiples of 1e-4, so at precision 4 each number's text must decode
            // back to k exactly.
            const int64_t k = static_cast<int64_t>(rng() % 2000001) - 1000000;  // four decimals
            scaled.push_back(k);
            f.readings.push_back({pick(words), pick(words), static_cast<double>(k) / 10000.0, pick(units)});
        }
        if (rng() % 2) f.geohash = "u4pru" + pick(words);
        if (rng() % 2) f.url = (rng() % 2 ? "https://" : "http://") + pick(words);
        auto text = fact_compress(*c, fact_blob(f));
        ASSERT_TRUE(text);
        ASSERT_TRUE(fact_decompose(*text, d)) << *text;
        // A text with nothing after its header gets its body's closing "|" in
        // the signature all the same.
        const bool bodyless = n == 0 && !f.geohash && !f.url;
        EXPECT_EQ(rebuild(d), bodyless ? *text + "|" : *text);
        // Each reading gives two values: its state-and-unit part and then its number.
        ASSERT_EQ(d.vals.size(), 2u * n) << *text;
        for (int i = 0; i < n; ++i) {
            int64_t v = 0;
            // kChecked decoding of each reading's second value must give back the scaled integer
            // k.
            ASSERT_TRUE(b62_decode(d.vals[2 * i + 1], v, qv::B62Range::kChecked)) << d.vals[2 * i + 1];
            EXPECT_EQ(v, scaled[i]);
        }
    }
}

// The batch road remembers unit and state encodings across facts; the text
// must stay exactly what compressing alone gives, whatever the memo evicted.
TEST(FactCompress, RememberedEncodingsMatch) {
    // The words include a "|" and case variants of mapped states. The units include case variants
    // of mapped keys and two 80-character texts, so the memo sees repeats, folding and long keys.
    const std::vector<std::string> words = {"dev", "a|b", "OK", "ok", "", "Warn", "WARN", "\xC3\xA9t\xC3\xA9", "42"};
    const std::vector<std::string> units = {"", "unknown", "m/s2", "\xC2\xB0" "C", "1000W", "km / h", "DegC",
                                            "degc", "kWh", "20m", "0.5V", "C:1", "1500g", "m//s", "2.5", "Wh",
                                            std::string(80, 'k'), std::string(80, 'k') + "W"};
    auto c = compressor_parse_config(qv_test::config_blob(
        2, 0, {{"degc", "Cel"}, {"kwh", "kWh"}, {"kw", "KW"}}, {{"ok", "OK"}, {"warn", "W"}}));
    ASSERT_TRUE(c);
    std::mt19937 rng(11);
    const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    EncodingMemo memo;
    // 2000 facts run through one memo, and each must match the result without a memo.
    for (int iter = 0; iter < 2000; ++iter) {
        FactIn f;
        f.id = pick(words);
        f.s = pick(words);
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i)
            f.readings.push_back({pick(words), pick(words), static_cast<double>(rng() % 20001) / 100.0, pick(units)});
        const std::string blob = fact_blob(f);
        auto plain = fact_compress(*c, blob);
        ASSERT_TRUE(plain);
        // The memo form appends to the text already there, so the two-byte "7;" prefix is cut off
        // before comparing.
        std::string text = "7;";
        ASSERT_TRUE(fact_compress(*c, blob, text, &memo));
        ASSERT_EQ(text.substr(2), *plain);
    }
}

}  // namespace
