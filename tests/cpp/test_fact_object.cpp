// Decoded fact object and compact JSON writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/compact_json.hpp"
#include "pipeline/fact_object.hpp"

namespace {

std::string object_of(std::string_view text) {
    qv::JsonObject obj;
    qv::fact_text_to_object(text, obj);
    std::string out;
    obj.write(out);
    return out;
}

TEST(FactObject, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dev.ok.AYvP5WgA|t1>OK.Cel:w7e|",
         R"({"id":"dev","s":"ok","s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":12.3456,"t_raw":1700000000000})"},
        // no "|": header members only
        {"dev.ok.AYvP5WgA", R"({"id":"dev","s":"ok","t_raw":1700000000000})"},
        // one field: nothing; two fields: no time
        {"dev|", "{}"},
        {"dev.ok|", R"({"id":"dev","s":"ok"})"},
        // field 3 too short or not base64url: no t_raw, id and s stay
        {"d.s.AAAA|", R"({"id":"d","s":"s"})"},
        {"d.s.A*AAAAAA|", R"({"id":"d","s":"s"})"},
        // further header fields are ignored
        {"d.s.AYvP5WgA.x|", R"({"id":"d","s":"s","t_raw":1700000000000})"},
        // the last ":" ends the unit; no "." leaves the unit empty
        {"d.s|t1>OK.Cel:x:w7e|", R"({"id":"d","s":"s","s1_id":"t1","s1_s":"OK","s1_u":"Cel:x","s1_v":12.3456})"},
        {"d.s|t1>OKCel:w7e|", R"({"id":"d","s":"s","s1_id":"t1","s1_s":"OKCel","s1_u":"","s1_v":12.3456})"},
        // skipped segments do not advance the reading counter
        {"d.s|nogt|a>nocolon|r>x.y:2Bi|", R"({"id":"d","s":"s","s1_id":"r","s1_s":"x","s1_u":"y","s1_v":1.0})"},
        // trailers: "#" alone, "&" alone, "@" at the very end, later "&" wins
        {"d.s|#|&|@", R"({"geohash":"","id":"d","msg":"","s":"s","url":"https://"})"},
        {"d.s|&u4pru|&abc|", R"({"geohash":"abc","id":"d","s":"s"})"},
        {"d.s|#ZXhhbXBsZS5vcmc|@YWJj", R"({"id":"d","msg":"abc","s":"s","url":"https://example.org"})"},
        // bad base64url or non-UTF-8 trailers are left out
        {"d.s|#*|@/w", R"({"id":"d","s":"s"})"},
        {"d.s|@_w", R"({"id":"d","s":"s"})"},
        // text after a second "@" is ignored
        {"d.s|@YWJj@junk", R"({"id":"d","msg":"abc","s":"s"})"},
        // escaping of quotes, backslash and control bytes
        {"a\"b\\c.\x01\t|", "{\"id\":\"a\\\"b\\\\c\",\"s\":\"\\u0001\\t\"}"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(object_of(text), want) << text;
}

// Templates close the message trailer with "|": the message must survive that.
TEST(FactObject, MessageSurvivesTemplateClosingBar) {
    EXPECT_EQ(object_of("d.s|r>a.b:1|@YWJj|"),
              R"({"id":"d","msg":"abc","s":"s","s1_id":"r","s1_s":"a","s1_u":"b","s1_v":0.0001})");
    // Only one bar is dropped: two make the trailer invalid base64url.
    EXPECT_EQ(object_of("d.s|@YWJj||"), R"({"id":"d","s":"s"})");
}

TEST(FactObject, ReadingValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0.0"},         {"-", "0.0"},         {"", "0.0"},          {"1.5", "0.0"},
        {"1 5", "0.0"},       {"w7e", "12.3456"},   {"-w7e", "-12.3456"}, {"2Bi", "1.0"},
        {"1", "0.0001"},      {"-0", "0.0"},        {"-8sc", "-3.25"},
        // beyond the signed 64-bit range: 0.0
        {"aZl8N0y58M8", "0.0"},
        {"aZl8N0y58M7", "922337203685477.6"},
    };
    for (const auto& [value, want] : cases) {
        std::string got = object_of("d.s|r>a.u:" + value + "|");
        std::string needle = "\"s1_v\":" + want + "}";
        EXPECT_NE(got.find(needle), std::string::npos) << value << " -> " << got;
    }
}

TEST(FactObject, TenReadingsSortByKeyBytes) {
    std::string text = "d.s|";
    for (int i = 1; i <= 10; ++i) text.append("r").append(std::to_string(i)).append(">a.u:1|");
    std::string got = object_of(text);
    EXPECT_LT(got.find("\"s10_id\""), got.find("\"s1_id\""));
    EXPECT_LT(got.find("\"s1_v\""), got.find("\"s2_id\""));
}

TEST(CompactJson, NestedObjectsAndTypes) {
    qv::JsonObject meta;
    meta.set_uint("tid", 24);
    meta.set_bool("secure", false);
    meta.set_uint("cmd", 63);
    qv::JsonObject top;
    top.set_string("id", "dev");
    top.set_object("__packet_meta__", std::move(meta));
    top.set_string("error", "x");
    top.set_string("error", "CRC16 mismatch");  // a later member replaces the earlier one
    std::string out;
    top.write(out);
    EXPECT_EQ(out, R"({"__packet_meta__":{"cmd":63,"secure":false,"tid":24},"error":"CRC16 mismatch","id":"dev"})");
}

TEST(CompactJson, NonAsciiKeysSortAfterAscii) {
    qv::JsonObject o;
    o.set_string("\xc3\xa9", "e");
    o.set_string("z", "z");
    std::string out;
    o.write(out);
    EXPECT_EQ(out, "{\"z\":\"z\",\"\xc3\xa9\":\"e\"}");
}

}  // namespace
