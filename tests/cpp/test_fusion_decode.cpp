// The decoder: heartbeat and differential bodies, and the template fill-in.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "fusion/fusion_decode.hpp"
#include "fusion/template_fill.hpp"
#include "support/fill_back.hpp"
#include "test_fusion_blobs.hpp"

namespace {

using qv::Values;
using qv::test::bytes;
using std::nullopt;

// The only source `registry_with` fills, so other ids are unknown to the decoder.
constexpr uint32_t kAid = 7;
// The first "{TS}" is replaced by the time and each 0x01 takes the next value: with time "T" and
// values 1, 2 the text is "A.T|x>1:2".
const std::string kSig = "A.{TS}|x>\x01:\x01";

// Stores one template under id 24 by default; the cases expect `next_tid` to read 24 afterwards,
// so decoding never takes an id.
qv::Registries registry_with(const std::string& sig, Values vals, uint32_t tid = 24) {
    qv::Registries regs;
    qv::store_template(qv::registry_for_aid(regs, kAid), tid, sig, std::move(vals));
    return regs;
}

// A differential body (170) starts with a mask in which bit i marks value i, then gives each
// marked value as a length byte and its bytes. For "both values", mask 3 marks indices 0 and 1,
// and lengths 0 and 2 give "" and "ab". A heartbeat (127) renders the stored values and ignores
// the payload. Failed bodies give nullopt and keep the stored values, apart from values already
// applied before the cut. Commands 63, 64, 128 and 171 are not decoded here.
TEST(FusionDecode, BodiesOnATwoValueTemplate) {
    struct Case {
        const char* name;
        uint8_t cmd;
        std::string payload;
        std::optional<std::string> text;
        Values stored_after;
    };
    const Case cases[] = {
        {"heartbeat", 127, "", "A.T|x>1:2", {"1", "2"}},
        {"heartbeat ignores payload", 127, "junk", "A.T|x>1:2", {"1", "2"}},
        {"second value", 170, bytes({2, 1, '9'}), "A.T|x>1:9", {"1", "9"}},
        {"both values", 170, bytes({3, 0, 2, 'a', 'b'}), "A.T|x>:ab", {"", "ab"}},
        {"trailing bytes ignored", 170, bytes({2, 1, '9', 'A', 'B'}), "A.T|x>1:9", {"1", "9"}},
        {"mask bit past the last value", 170, bytes({4}), "A.T|x>1:2", {"1", "2"}},
        {"no mask", 170, "", nullopt, {"1", "2"}},
        {"length byte missing", 170, bytes({2}), nullopt, {"1", "2"}},
        {"value runs past the end", 170, bytes({2, 5, '9'}), nullopt, {"1", "2"}},
        // The first value was the sender's all the same, so it stays.
        {"second value cut short", 170, bytes({3, 1, 'a', 3, 'b'}), nullopt, {"a", "2"}},
        {"full", 63, "", nullopt, {"1", "2"}},
        {"secure full", 64, "", nullopt, {"1", "2"}},
        {"secure heartbeat", 128, "", nullopt, {"1", "2"}},
        {"secure differential", 171, bytes({2, 1, '9'}), nullopt, {"1", "2"}},
    };
    // Each case starts from a fresh registry, so no stored values leak between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = registry_with(kSig, {"1", "2"});
        EXPECT_EQ(qv::fusion_decode(regs, kAid, c.cmd, 24, "T", c.payload), c.text);
        EXPECT_EQ(regs.at(kAid).last_vals.at(24), c.stored_after);
        EXPECT_EQ(regs.at(kAid).next_tid, 24u);
    }
}

// The three misses are an unknown source, an unknown id, and an id that has a signature but no
// stored values. Each of them must give nullopt without adding registries, stored values or
// signature entries.
TEST(FusionDecode, UnknownSourceTemplateOrValuesNeverCreateAnything) {
    auto regs = registry_with(kSig, {"1", "2"});
    auto& r = regs.at(kAid);
    r.tid_to_sig.emplace(30, kSig);  // a template known without stored values
    for (uint8_t cmd : {127, 170}) {
        SCOPED_TRACE(int(cmd));
        EXPECT_EQ(qv::fusion_decode(regs, kAid + 1, cmd, 24, "T", bytes({0})), nullopt);
        EXPECT_EQ(qv::fusion_decode(regs, kAid, cmd, 25, "T", bytes({0})), nullopt);
        EXPECT_EQ(qv::fusion_decode(regs, kAid, cmd, 30, "T", bytes({0})), nullopt);
    }
    EXPECT_EQ(regs.size(), 1u);
    EXPECT_EQ(r.last_vals.size(), 1u);
    EXPECT_EQ(r.sig_to_tid.size(), 1u);
}

// A template of more than 128 values refuses differential bodies, yet a heartbeat still renders
// all of its values.
TEST(FusionDecode, WideTemplates) {
    const Values v129(129, "v"), v128(128, "v");
    std::string sig129 = "W{TS}", sig128 = "W{TS}";
    sig129.append(129, '\x01');
    sig128.append(128, '\x01');

    auto regs = registry_with(sig129, v129);
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 170, 24, "T", std::string(17, '\0')), nullopt);
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 127, 24, "T", ""), "WT" + std::string(129, 'v'));

    regs = registry_with(sig128, v128);
    // Sixteen mask bytes are read as one big-endian number: the first byte 0x80 is bit 127 and the
    // last byte 0x01 is bit 0. The values follow in index order, so 'a' goes to index 0 and 'z' to
    // index 127.
    const std::string payload = bytes({0x80}) + std::string(14, '\0') + bytes({0x01, 1, 'a', 1, 'z'});
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 170, 24, "T", payload), "WTa" + std::string(126, 'v') + "z");
}

// With no values no mask is read, so an empty payload or any payload both render the bare
// signature.
TEST(FusionDecode, TemplateWithoutValues) {
    auto regs = registry_with("Z.{TS}|", {});
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 170, 24, "T", ""), "Z.T|");
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 170, 24, "T", "anything"), "Z.T|");
    EXPECT_EQ(qv::fusion_decode(regs, kAid, 127, 24, "T", ""), "Z.T|");
}

// Only the first time mark is filled, and that happens before any value. Each 0x01 is then
// searched from the start of the text built so far. So a 0x01 brought in by the time or by an
// earlier value is filled next: kSig with values "\x01", "5" gives "A.T|x>\x01:\x01" and then
// "A.T|x>5:\x01". A missing time mark or too few placeholders gives nullopt.
TEST(TemplateFill, Rules) {
    struct Case {
        const char* name;
        std::string sig, ts;
        Values vals;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"plain", kSig, "T", {"1", "2"}, "A.T|x>1:2"},
        {"placeholder before the time", "\x01{TS}\x01", "T", {"a", "b"}, "aTb"},
        {"only the first time mark", "{TS}-{TS}-\x01", "T", {"a"}, "T-{TS}-a"},
        {"no time mark", "A.|\x01", "T", {"a"}, nullopt},
        {"too few placeholders", "{TS}\x01", "T", {"a", "b"}, nullopt},
        {"leftover placeholders stay", "{TS}\x01\x01\x01", "T", {"a"}, "Ta\x01\x01"},
        {"a value holding 0x01 is hit next", kSig, "T", {"\x01", "5"}, "A.T|x>5:\x01"},
        {"a time holding 0x01 is hit first", "{TS}>\x01", "a\x01", {"v"}, "av>\x01"},
        {"a value holding the time mark", "\x01{TS}", "T", {"{TS}"}, "{TS}T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::template_fill(c.sig, c.ts, c.vals), c.text);
    }
}

using qv_test::fill_back;  // the rule as written: each search from the start of the text built so far

// Compares `template_fill` against the reference rule on 20000 random cases. The fixed seed 11
// makes each run repeat the same cases.
TEST(TemplateFill, AgreesWithTheRuleOnRandomTexts) {
    std::mt19937 rng(11);
    auto text = [&](const char* alphabet, size_t max_len) {
        // The length is drawn from 0 to max_len inclusive.
        std::string s(rng() % (max_len + 1), ' ');
        const size_t k = std::char_traits<char>::length(alphabet);
        for (auto& c : s) c = alphabet[rng() % k];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        // Short and long signatures, with placeholders dense or sparse.
        std::string sig = text(rng() % 2 ? "a\x01{}TS" : "abcdefghijklmnopqrstuvwxyz{}TS\x01", rng() % 2 ? 12 : 48);
        // In one case of eight no mark is inserted, so signatures without a time mark, and the
        // nullopt path, are also tried.
        if (rng() % 8) sig.insert(rng() % (sig.size() + 1), "{TS}");
        // Mostly plain times and values, sometimes ones that carry placeholders.
        const bool marked = rng() % 3 == 0;
        const std::string ts = text(marked ? "t\x01" : "t", 3);
        // Zero to five values, so placeholders are often too few or left over.
        Values vals(rng() % 6);
        for (auto& v : vals) v = text(marked ? "b\x01{" : "b", 3);
        SCOPED_TRACE(testing::PrintToString(sig));
        ASSERT_EQ(qv::template_fill(sig, ts, vals), fill_back(ts, sig, vals));
    }
}

}  // namespace
