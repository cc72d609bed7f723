// Request and registry-file records: the strict reading rules, typing,
// nesting depth and the array form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/json_reader.hpp"
#include "pipeline/records.hpp"

namespace {

using qv::FusionDecompressReq;
using qv::FusionRunReq;
using qv::parse_decompress_request;
using qv::parse_registry_file;
using qv::parse_run_request;
using namespace std::string_literals;

// Levels of arrays nested as [[...[1]...]] or [[...[]...]].
std::string nested(size_t levels, bool empty_innermost) {
    return std::string(levels, '[') + (empty_innermost ? "" : "1") + std::string(levels, ']');
}

// Levels of objects nested as {"a":{"a":...{}}}.
std::string nested_objects(size_t levels, bool empty_innermost) {
    std::string s;
    for (size_t i = 1; i < levels; ++i) s += "{\"a\":";
    s += empty_innermost ? "{}" : "{\"a\":1}";
    for (size_t i = 1; i < levels; ++i) s += "}";
    return s;
}

struct RunCase {
    std::string json;
    std::optional<FusionRunReq> want;  // nullopt: invalid
};

FusionRunReq run(std::string raw, uint64_t ctx = 0, std::string strategy = "",
                 std::optional<uint32_t> aid = std::nullopt, std::string root = "") {
    FusionRunReq r;
    r.ctx_id = ctx;
    r.raw_input = std::move(raw);
    r.strategy = std::move(strategy);
    r.src_aid = aid;
    r.registry_root = std::move(root);
    return r;
}

void expect_run(const RunCase& c) {
    SCOPED_TRACE(c.json);
    auto got = parse_run_request(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) return;
    EXPECT_EQ(got->ctx_id, c.want->ctx_id);
    EXPECT_EQ(got->raw_input, c.want->raw_input);
    EXPECT_EQ(got->strategy, c.want->strategy);
    EXPECT_EQ(got->src_aid, c.want->src_aid);
    EXPECT_EQ(got->registry_root, c.want->registry_root);
}

TEST(RunRequest, MembersDefaultsAndNull) {
    const std::vector<RunCase> cases = {
        {R"({"raw_input":"x"})", run("x")},
        {R"({"raw_input":"x","src_aid":null})", run("x")},
        {R"({"raw_input":"x","registry_root":null})", run("x")},
        {R"({"ctx_id":7,"raw_input":"42;a","strategy":"FULL","src_aid":42,"registry_root":"/r"})",
         run("42;a", 7, "FULL", 42, "/r")},
        // member order is free
        {R"({"registry_root":"/r","src_aid":0,"raw_input":"","ctx_id":0})", run("", 0, "", 0, "/r")},
        {R"({"raw_input":"x","ctx_id":18446744073709551615})", run("x", UINT64_MAX)},
        {R"({"raw_input":"x","src_aid":4294967295})", run("x", 0, "", UINT32_MAX)},
        // escapes are decoded, in values and in names
        {R"({"raw_input":"a\"b\\c\u0001\u00e9\ud83d\ude00/\/"})", run("a\"b\\c\x01\xc3\xa9\xf0\x9f\x98\x80//")},
        {R"({"raw\u005finput":"x"})", run("x")},
        {"{\"raw_input\":\"a\\u0000b\"}", run("a\0b"s)},
        {"{\"raw_input\":\"\xc3\xa9\"}", run("\xc3\xa9")},
        // required member missing, or present twice
        {R"({"ctx_id":7})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"raw_input":"x","raw_input":"y"})", std::nullopt},
        {R"({"raw_input":"x","ctx_id":1,"ctx_id":1})", std::nullopt},
        {R"({"raw_input":"x","src_aid":null,"src_aid":null})", std::nullopt},
        // names are case-sensitive: the other spelling is an unknown member
        {R"({"Raw_Input":"x"})", std::nullopt},
        {R"({"raw_input":"x","CTX_ID":-5})", run("x")},
        // unknown members are skipped whatever their value (repeats inside it
        // included), but an unknown name that occurs twice is still a repeat
        {R"({"raw_input":"x","extra":[1,{"a":2}]})", run("x")},
        {R"({"raw_input":"x","extra":{"a":1,"a":2},"other":null})", run("x")},
        {R"({"raw_input":"x","extra":1,"extra":1})", std::nullopt},
        // ... and so is a number no 64-bit type can hold (more in WideNumbers)
        {R"({"extra":1e999999,"raw_input":"x"})", run("x")},
        // null only where the member allows it
        {R"({"raw_input":null})", std::nullopt},
        {R"({"raw_input":"x","strategy":null})", std::nullopt},
        {R"({"raw_input":"x","ctx_id":null})", std::nullopt},
        // value types
        {R"({"raw_input":5})", std::nullopt},
        {R"({"raw_input":["x"]})", std::nullopt},
        {R"({"raw_input":"x","registry_root":1})", std::nullopt},
        {R"({"raw_input":"x","strategy":true})", std::nullopt},
        // top level must be an object or the array form
        {R"("x")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(7)", std::nullopt},
    };
    for (const auto& c : cases) expect_run(c);
}

TEST(RunRequest, UnsignedIntegersAreStrict) {
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> ctx = {
        {"0", 0},
        {"-0", 0},  // written without fraction or exponent, value 0
        {"12", 12},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 9223372036854775808ull},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {"-1", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"1.0", std::nullopt},
        {"0.0", std::nullopt},
        {"-0.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"1e0", std::nullopt},
        {"0e0", std::nullopt},
        {"\"5\"", std::nullopt},
        {"01", std::nullopt},
        {"+1", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& [text, want] : ctx) {
        SCOPED_TRACE(text);
        auto got = parse_run_request(R"({"raw_input":"x","ctx_id":)" + text + "}");
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_EQ(got->ctx_id, *want);
        }
        auto dec = parse_decompress_request(R"({"packet_b64":"AA==","ctx_id":)" + text + "}");
        ASSERT_EQ(dec.has_value(), want.has_value());
        if (dec) {
            EXPECT_EQ(dec->ctx_id, *want);
        }
    }
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> aid = {
        {"0", 0},   {"4294967295", UINT32_MAX}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
        {"1.5", std::nullopt}, {"4e9", std::nullopt}, {"\"42\"", std::nullopt}, {"false", std::nullopt},
    };
    for (const auto& [text, want] : aid) {
        SCOPED_TRACE(text);
        auto got = parse_run_request(R"({"raw_input":"x","src_aid":)" + text + "}");
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_EQ(got->src_aid, want);
        }
    }
}

// Numbers that are valid JSON but have no 64-bit form, and those the parser
// holds only as doubles: skipped wherever an unknown member holds them, and
// refused wherever a typed member does.
const std::vector<std::string> kWideNumbers = {
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    "340282366920938463463374607431768211455",  // a 128-bit trace id
    "18446744073709551616",                     // 2^64
    "-9223372036854775809",                     // -2^63 - 1
    "1e400",
    "-1e400",
    "1E+400",
    "1e-400",
    "-0.0",
    "0.1234567890123456789012345678901234567890123456789",
    "123456789012345678901234567890.5e-3",
    "1.5e99999999999999999999",
    "1" + std::string(1000, '0'),
};

TEST(WideNumbers, SkippedInUnknownMembersAtAnyDepth) {
    for (const std::string& w : kWideNumbers) {
        SCOPED_TRACE(w);
        const std::vector<std::string> values = {
            w,
            "[" + w + "," + w + ",-" + w.substr(w[0] == '-') + "]",
            R"({"a":{"b":[)" + w + R"(]},"c":)" + w + "}",
            // innermost at the deepest level allowed (the request is level 1)
            std::string(126, '[') + w + std::string(126, ']'),
        };
        for (const std::string& v : values) {
            expect_run({R"({"raw_input":"x","extra":)" + v + "}", run("x")});
            expect_run({R"({"extra":)" + v + R"(,"ctx_id":5,"raw_input":"1e400 \" )" + w + R"("})",
                        run("1e400 \" " + w, 5)});
            auto dec = parse_decompress_request(R"({"trace":)" + v + R"(,"packet_b64":"QUJD"})");
            ASSERT_TRUE(dec);
            EXPECT_EQ(dec->packet_b64, "QUJD");
            auto file = parse_registry_file(R"({"v":)" + v + R"(,"templates":{"24":{"sig":"s","n":)" + w + "}}}");
            ASSERT_TRUE(file);
            ASSERT_EQ(file->templates.size(), 1u);
            EXPECT_EQ(file->templates[0].second.sig, "s");
        }
        // One level deeper than the limit is refused with or without the number.
        expect_run({R"({"raw_input":"x","extra":)" + std::string(127, '[') + w + std::string(127, ']') + "}",
                    std::nullopt});
        // The number still occupies the member: a repeated unknown name is refused.
        expect_run({R"({"raw_input":"x","extra":)" + w + R"(,"extra":)" + w + "}", std::nullopt});
    }
}

TEST(WideNumbers, TypedMembersStayStrict) {
    for (const std::string& w : kWideNumbers) {
        SCOPED_TRACE(w);
        const std::vector<std::string> requests = {
            R"({"raw_input":"x","ctx_id":)" + w + "}",
            R"({"raw_input":"x","src_aid":)" + w + "}",
            R"({"raw_input":)" + w + "}",
            R"({"raw_input":"x","strategy":)" + w + "}",
            R"({"raw_input":"x","registry_root":)" + w + "}",
            "[" + w + R"(,"x"])",
            R"({"raw_input":"x","extra":)" + w + R"(,"ctx_id":)" + w + "}",
        };
        for (const std::string& r : requests) expect_run({r, std::nullopt});
        EXPECT_FALSE(parse_decompress_request(R"({"packet_b64":"QUJD","ctx_id":)" + w + "}"));
        EXPECT_FALSE(parse_registry_file(R"({"aid":)" + w + "}"));
        EXPECT_FALSE(parse_registry_file(R"({"templates":{"24":{"sig":"s","last_vals_bin":[)" + w + "]}}}"));
        // A wide number never makes the rest of a broken document acceptable.
        const std::vector<std::string> broken = {
            R"({"raw_input":"x","a":)" + w + R"(,"b":01})",
            R"({"raw_input":"x","a":)" + w + R"(,"b":1.})",
            R"({"raw_input":"x","a":)" + w + R"(,"b":-})",
            R"({"raw_input":"x","a":)" + w + R"(,"b":+1})",
            R"({"raw_input":"x","a":)" + w + R"(x})",
            R"({"raw_input":"x","a":)" + w + " " + w + "}",
            R"({"raw_input":"x","a":)" + w + R"("s"})",
            R"({"raw_input":"x","a":[)" + w + "}",
            R"({"raw_input":"x","a":)" + w,
            R"({"raw_input":"x","a":)" + w + "} " + w,
            R"({"raw_input":"x\)" + w + "}",
            R"({"raw_input":"x","a":")" + w + "}",
        };
        for (const std::string& r : broken) expect_run({r, std::nullopt});
    }
}

TEST(RunRequest, ArrayForm) {
    const std::vector<RunCase> cases = {
        {R"([3,"x"])", run("x", 3)},
        {R"([3,"x","full"])", run("x", 3, "full")},
        {R"([3,"x","",null,null])", run("x", 3)},
        {R"([3,"x","",9,"/r"])", run("x", 3, "", 9, "/r")},
        {R"([0,"x","",null,"/r"])", run("x", 0, "", std::nullopt, "/r")},
        {R"([3])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([3,"x","",9,"/r",1])", std::nullopt},
        {R"(["x"])", std::nullopt},
        {R"([null,"x"])", std::nullopt},
        {R"([3,"x",null])", std::nullopt},
        {R"([-3,"x"])", std::nullopt},
    };
    for (const auto& c : cases) expect_run(c);
}

TEST(RunRequest, OnlyWhiteSpaceAroundTheValue) {
    const std::string v = R"({"raw_input":"x"})";
    const std::vector<std::pair<std::string, bool>> cases = {
        {v, true},
        {v + " \n", true},
        {v + "\t\r\n ", true},
        {" \n\t\r" + v, true},
        {v + v, false},
        {v + " " + v, false},
        {v + "\f", false},
        {v + "\v", false},
        {v + "\xc2\xa0", false},  // no-break space
        {v + std::string(1, '\0'), false},
        {v + "//", false},
        {v + "x", false},
        {"\xef\xbb\xbf" + v, false},  // byte-order mark
        {"", false},
        {"   ", false},
        {R"({"raw_input":"x",})", false},
        {R"({"raw_input":"x")", false},
        {R"({'raw_input':"x"})", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(parse_run_request(text).has_value(), ok);
    }
}

TEST(RunRequest, TextMustBeValidUtf8AndEscapesWellFormed) {
    const std::vector<std::string> bad = {
        "{\"raw_input\":\"\xff\"}",
        "{\"raw_input\":\"\xc3\"}",                      // truncated sequence
        "{\"raw_input\":\"\xc0\xaf\"}",                  // overlong
        "{\"raw_input\":\"\xed\xa0\x80\"}",              // encoded surrogate
        "{\"raw_input\":\"x\",\"extra\":\"\xfe\"}",      // also inside a skipped member
        "{\"raw_input\":\"x\",\"\xff\":1}",              // and in a member name
        R"({"raw_input":"\ud800"})",                     // lone high surrogate
        R"({"raw_input":"\udc00"})",                     // lone low surrogate
        R"({"raw_input":"\ud800\u0041"})",
        R"({"raw_input":"\x"})",
        R"({"raw_input":"\u12"})",
        "{\"raw_input\":\"a\nb\"}",  // raw control character
        "{\"raw_input\":\"a\tb\"}",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(parse_run_request(text).has_value());
    }
}

// 127 levels are allowed, 128 are not: the outermost counts as level 1, an
// empty innermost container counts like any other, and skipped members are
// held to the same limit.
TEST(JsonDepth, LimitIs127LevelsEverywhere) {
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty innermost" : "non-empty innermost");
        // The request object is level 1, so a skipped value may bring 126 more.
        for (auto [levels, ok] : {std::pair{125, true}, {126, true}, {127, false}, {128, false}}) {
            SCOPED_TRACE(levels);
            EXPECT_EQ(parse_run_request(R"({"raw_input":"x","extra":)" + nested(levels, empty) + "}").has_value(), ok);
            EXPECT_EQ(parse_run_request(R"({"extra":)" + nested_objects(levels, empty) + R"(,"raw_input":"x"})")
                          .has_value(),
                      ok);
            EXPECT_EQ(parse_registry_file(R"({"zzz":)" + nested(levels, empty) + "}").has_value(), ok);
        }
        // The array form: the outer array is level 1, as is the outer object
        // of a registry file, whose template is level 3.
        EXPECT_TRUE(parse_run_request(R"([1,"x","",null,null])").has_value());
        EXPECT_TRUE(parse_registry_file(R"({"templates":{"1":{"sig":"s","more":)" + nested(124, empty) + "}}}")
                        .has_value());
        EXPECT_FALSE(parse_registry_file(R"({"templates":{"1":{"sig":"s","more":)" + nested(125, empty) + "}}}")
                         .has_value());
    }
}

TEST(JsonDepth, StandaloneDocuments) {
    for (bool empty : {false, true}) {
        for (auto [levels, ok] : {std::pair{1, true}, {127, true}, {128, false}, {129, false}, {1000, false}}) {
            SCOPED_TRACE(testing::Message() << levels << (empty ? " empty" : ""));
            qv::JsonDocument a, b;
            EXPECT_EQ(a.parse(nested(levels, empty)), ok);
            EXPECT_EQ(b.parse(nested_objects(levels, empty)), ok);
        }
    }
    // A long document that is shallow but holds brackets in strings.
    qv::JsonDocument c;
    EXPECT_TRUE(c.parse("[\"" + std::string(400, '[') + "\"]"));
}

// A document opened while another is still in use on the same thread must
// not disturb the first; documents over the per-thread size get their own
// parser.
TEST(JsonReader, NestedAndLargeDocuments) {
    qv::JsonDocument outer;
    ASSERT_TRUE(outer.parse(R"({"k":"outer"})"));
    {
        qv::JsonDocument inner;
        ASSERT_TRUE(inner.parse(R"({"k":"inner"})"));
        EXPECT_EQ(std::string_view(inner.root()["k"].get_string().value_unsafe()), "inner");
        auto req = parse_run_request(R"({"raw_input":"nested"})");
        ASSERT_TRUE(req);
        EXPECT_EQ(req->raw_input, "nested");
    }
    EXPECT_EQ(std::string_view(outer.root()["k"].get_string().value_unsafe()), "outer");

    std::string big = R"({"raw_input":"x","pad":")" + std::string(3 << 20, 'p') + "\"}";
    auto req = parse_run_request(big);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->raw_input, "x");
    big[big.size() - 5] = '\x01';  // a raw control character deep in the big string
    EXPECT_FALSE(parse_run_request(big));
    EXPECT_TRUE(parse_run_request(R"({"raw_input":"small again"})"));
}

FusionDecompressReq dec(uint64_t ctx, std::string packet, std::string root = "") {
    FusionDecompressReq r;
    r.ctx_id = ctx;
    r.packet_b64 = std::move(packet);
    r.registry_root = std::move(root);
    return r;
}

TEST(DecompressRequest, Records) {
    const std::vector<std::pair<std::string, std::optional<FusionDecompressReq>>> cases = {
        {R"({"packet_b64":"QUJD"})", dec(0, "QUJD")},
        {R"({"ctx_id":5,"packet_b64":"","registry_root":"/tmp/x"})", dec(5, "", "/tmp/x")},
        {R"({"packet_b64":"QUJD","registry_root":null})", dec(0, "QUJD")},
        {R"({"packet_b64":"QUJD","raw_input":7})", dec(0, "QUJD")},  // another record's member is unknown here
        {R"([9,"QUJD"])", dec(9, "QUJD")},
        {R"([9,"QUJD",null])", dec(9, "QUJD")},
        {R"([9,"QUJD","/r"])", dec(9, "QUJD", "/r")},
        {R"([9,"QUJD","/r",1])", std::nullopt},
        {R"([9])", std::nullopt},
        {R"({"ctx_id":7})", std::nullopt},
        {R"({"packet_b64":null})", std::nullopt},
        {R"({"packet_b64":"a","packet_b64":"a"})", std::nullopt},
        {R"({"packet_b64":"a","ctx_id":1.0})", std::nullopt},
        {R"({"packet_b64":"a","ctx_id":-1})", std::nullopt},
        {R"({"packet_b64":"a"} {})", std::nullopt},
    };
    for (const auto& [json, want] : cases) {
        SCOPED_TRACE(json);
        std::optional<FusionDecompressReq> got = parse_decompress_request(json);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->ctx_id, want->ctx_id);
        EXPECT_EQ(got->packet_b64, want->packet_b64);
        EXPECT_EQ(got->registry_root, want->registry_root);
    }
}

TEST(RegistryFileRecord, Records) {
    // (name, sig, values) in document order after replacement
    using Entries = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;
    struct Case {
        std::string json;
        bool ok;
        std::string aid = "";
        Entries templates = {};
    };
    const std::vector<Case> cases = {
        {R"({"templates":{"24":{"sig":"a"}}})", true, "", {{"24", "a", {}}}},
        {R"({"templates":{"24":{"last_vals_bin":[]}}})", false},
        {R"({})", true, "", {}},
        {R"([])", true, "", {}},
        {R"({"aid":"42","templates":{}})", true, "42", {}},
        {R"({"aid":"42","templates":{"24":{"sig":"S\u0001","last_vals_bin":["MjE=","Nw=="]},"x":{"sig":""}}})",
         true, "42", {{"24", "S\x01", {"MjE=", "Nw=="}}, {"x", "", {}}}},
        // the values are not decoded here
        {R"({"templates":{"5":{"sig":"s","last_vals_bin":["Nw","!"]}}})", true, "", {{"5", "s", {"Nw", "!"}}}},
        // a repeated template name replaces the earlier entry in place
        {R"({"templates":{"7":{"sig":"a"},"8":{"sig":"b"},"7":{"sig":"c","last_vals_bin":["QQ=="]}}})", true, "",
         {{"7", "c", {"QQ=="}}, {"8", "b", {}}}},
        // ... but every entry must still be a valid template
        {R"({"templates":{"7":{"last_vals_bin":[]},"7":{"sig":"c"}}})", false},
        // a repeated member of the file or of a template is invalid
        {R"({"templates":{},"templates":{}})", false},
        {R"({"aid":"1","aid":"1"})", false},
        {R"({"templates":{"7":{"sig":"a","sig":"a"}}})", false},
        // array forms of the file and of a template
        {R"(["9",{"24":["s",["QQ=="]]}])", true, "9", {{"24", "s", {"QQ=="}}}},
        {R"(["9"])", true, "9", {}},
        {R"({"templates":{"24":["s"]}})", true, "", {{"24", "s", {}}}},
        {R"({"templates":{"24":[]}})", false},
        {R"({"templates":{"24":["s",[],1]}})", false},
        {R"(["9",{},1])", false},
        // types
        {R"({"aid":42})", false},
        {R"({"aid":null})", false},
        {R"({"templates":null})", false},
        {R"({"templates":[]})", false},
        {R"({"templates":{"24":"s"}})", false},
        {R"({"templates":{"24":{"sig":null}}})", false},
        {R"({"templates":{"24":{"sig":"s","last_vals_bin":null}}})", false},
        {R"({"templates":{"24":{"sig":"s","last_vals_bin":"QQ=="}}})", false},
        {R"({"templates":{"24":{"sig":"s","last_vals_bin":["QQ==",1]}}})", false},
        // unknown members anywhere in a record are skipped
        {R"({"v":2,"templates":{"24":{"sig":"s","note":{"x":[]}}}})", true, "", {{"24", "s", {}}}},
        {R"({"templates":{"24":{"sig":"s"}}} x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = parse_registry_file(c.json);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got) continue;
        EXPECT_EQ(got->aid, c.aid);
        ASSERT_EQ(got->templates.size(), c.templates.size());
        for (size_t i = 0; i < c.templates.size(); ++i) {
            EXPECT_EQ(got->templates[i].first, std::get<0>(c.templates[i]));
            EXPECT_EQ(got->templates[i].second.sig, std::get<1>(c.templates[i]));
            EXPECT_EQ(got->templates[i].second.last_vals_bin, std::get<2>(c.templates[i]));
        }
    }
}

}  // namespace
