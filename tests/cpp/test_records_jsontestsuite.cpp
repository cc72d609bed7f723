// The strict reader against an outside conformance suite (JSONTestSuite's
// parsing cases, tests/data/jsontestsuite). Every case is read twice:
// - standalone, as a whole document through the same strict reader the
//   records use;
// - embedded as the value of an unknown member of a valid run request,
//   {"raw_input":"x","extra":<case>}, which is how arbitrary JSON reaches the
//   record reader (skipped members must still be valid JSON).
// y_ cases must pass both ways and n_ cases fail both ways; i_ cases may go
// either way but the two readings must agree.
// Embedding can change a case's meaning: a case that is only an unclosed
// object ("{" or {"asd":"asd") takes the request's closing brace as its own,
// and the request is then refused for being unclosed, not for the case. Those
// cases are found by checking that one more brace would make the request
// valid; for them only the standalone reading tests the case, and the test
// names them so the list cannot grow unnoticed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "pipeline/json_reader.hpp"
#include "pipeline/records.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool standalone_valid(const std::string& text) {
    qv::JsonDocument doc;
    return doc.parse(text);
}

const std::string kWrapper = R"({"raw_input":"x","extra":)";

bool embedded_valid(const std::string& text) {
    auto req = qv::parse_run_request(kWrapper + text + "}");
    // A case must never leak into the record's own members.
    if (req) {
        EXPECT_EQ(req->raw_input, "x");
    }
    return req.has_value();
}

TEST(JsonTestSuite, AcceptsYRefusesNAgreesOnI) {
    const fs::path dir = fs::path(QV_TEST_DATA) / "jsontestsuite";
    std::map<char, int> counts;
    std::map<std::string, bool> implementation_defined;
    std::set<std::string> took_our_brace;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || name.size() < 2 || name[1] != '_') continue;
        const char kind = name[0];
        const std::string text = read_bytes(entry.path());
        const bool alone = standalone_valid(text);
        const bool embedded = embedded_valid(text);
        ++counts[kind];
        switch (kind) {
            case 'y':
                EXPECT_TRUE(alone) << name << " refused standalone";
                EXPECT_TRUE(embedded) << name << " refused as a skipped member";
                break;
            case 'n':
                EXPECT_FALSE(alone) << name << " accepted standalone";
                EXPECT_FALSE(embedded) << name << " accepted as a skipped member";
                if (qv::parse_run_request(kWrapper + text + "}}")) took_our_brace.insert(name);
                break;
            case 'i':
                EXPECT_EQ(alone, embedded) << name << ": standalone and embedded readings disagree";
                implementation_defined[name] = alone;
                break;
            default: ADD_FAILURE() << "unexpected case " << name;
        }
    }
    // Guards against a missing or partly copied suite passing vacuously.
    EXPECT_EQ(counts['y'], 95);
    EXPECT_EQ(counts['n'], 188);
    EXPECT_EQ(counts['i'], 35);
    EXPECT_EQ(took_our_brace,
              (std::set<std::string>{"n_structure_open_object.json", "n_structure_unclosed_object.json"}));
    for (const auto& [name, ok] : implementation_defined)
        RecordProperty(name, ok ? "accepted" : "refused");
}

}  // namespace
