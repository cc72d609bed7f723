// The three roads end to end: run, decompress and batch through the C interface.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/registry_files.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "support/json_quote.hpp"
#include "support/temp_dir.hpp"
#include "support/call.hpp"
#include "test_blobs.hpp"
#include "test_util.hpp"

namespace {

using qv_test::Call;
using qv_test::call;


using qv_test::json_str;

// Builds the run request as JSON text; `raw` goes through `json_str`, and `extra` is pasted just
// before the closing brace, so it must be empty or start with a comma, as in ",\"src_aid\":77".
std::string run_req(uint64_t ctx, std::string_view raw, std::string_view extra = "") {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_str(raw) + std::string(extra) + "}";
}


// Returns the packet bytes on success; on a result of zero or below it records a test failure
// tagged with the raw input and returns an empty string.
std::string run(uint64_t ctx, std::string_view raw, std::string_view extra = "") {
    auto c = call(qv_fusion_run_json_v1, run_req(ctx, raw, extra));
    EXPECT_GT(c.r, 0) << raw;
    return c.r > 0 ? c.out : std::string();
}

// The packet travels as standard base64 in `packet_b64`; `extra` follows the same leading-comma
// rule as in `run_req`.
std::string decompress_req(uint64_t ctx, std::string_view packet, std::string_view extra = "") {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + qv::base64_std_encode(packet) + "\"" +
           std::string(extra) + "}";
}

// As `run`, but for the receiving side: on success the answer is the decoded object as compact
// JSON text.
std::string decompress(uint64_t ctx, std::string_view packet, std::string_view extra = "") {
    auto c = call(qv_fusion_decompress_json_v1, decompress_req(ctx, packet, extra));
    EXPECT_GT(c.r, 0);
    return c.r > 0 ? c.out : std::string();
}

// Each call returns a context id no earlier call returned, starting at 5'000'001, so every test
// starts on contexts with no learnt templates.
uint64_t fresh_ctx() {
    static uint64_t next = 5'000'000;
    return ++next;
}

// A fact with source prefix 7 and two readings; a first send of it on a fresh context gives a full
// packet of 13 header bytes, this whole text, then 3 more bytes.
const std::string kFact = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|";

// Checks the size rule: the result is the answer length when it fits and minus that length, with
// the buffer left as it was, when it does not. The invalid_json text is 24 bytes and the
// auto_decompose_failed text 33.
TEST(RunRoad, RefusalsAndOutputRule) {
    // Null input with zero capacity is refused outright with 0, not with an error text.
    EXPECT_EQ(qv_fusion_run_json_v1(nullptr, 5, nullptr, 0), 0);
    const std::string not_json = "nope";
    // Capacity 23 is one byte short of the 24-byte error text, so the result is -24.
    EXPECT_EQ(call(qv_fusion_run_json_v1, not_json, 23).r, -24);
    EXPECT_TRUE(call(qv_fusion_run_json_v1, not_json, 23).rest_untouched);
    auto c = call(qv_fusion_run_json_v1, not_json, 24);
    EXPECT_EQ(c.r, 24);
    EXPECT_EQ(c.out, R"({"error":"invalid_json"})");
    // Anything but JSON white space after the object makes the whole request invalid, while
    // trailing space, newline, tab and return are accepted.
    EXPECT_EQ(call(qv_fusion_run_json_v1, run_req(1, kFact) + " x").out, R"({"error":"invalid_json"})");
    EXPECT_EQ(call(qv_fusion_run_json_v1, run_req(1, kFact) + " \n\t\r").r > 0, true);
    auto bad = call(qv_fusion_run_json_v1, run_req(fresh_ctx(), "no bar here"));
    EXPECT_EQ(bad.out, R"({"error":"auto_decompose_failed"})");
    EXPECT_EQ(bad.r, 33);
}

// One context sees the same fact twice and then a changed value, giving the three packet kinds in
// turn: 63 full, 127 heartbeat, 170 differential.
TEST(RunRoad, FullHeartbeatDifferential) {
    const uint64_t ctx = fresh_ctx();
    std::string full = run(ctx, kFact);
    ASSERT_EQ(full.size(), 16 + kFact.size());
    EXPECT_EQ(uint8_t(full[0]), 63);
    EXPECT_EQ(full.substr(13, kFact.size()), kFact);  // body: the whole raw input, prefix included
    uint64_t slots[9];
    // The C helper fills 9 slots and returns 1 when the header parses; slot 5 carries the prefix
    // 7, slot 6 the first template id 24 and slot 7 the timestamp also shown as timestamp_raw in
    // the decompress answers.
    ASSERT_EQ(qv_parse_header_min(reinterpret_cast<const uint8_t*>(full.data()), full.size(), slots, 9), 1);
    EXPECT_EQ(slots[5], 7u);
    EXPECT_EQ(slots[6], 24u);
    EXPECT_EQ(slots[7], 1700000000000u);
    EXPECT_EQ(slots[8], 1u);

    // The unchanged fact comes back as a bare 16-byte header with no body.
    std::string hb = run(ctx, kFact);
    EXPECT_EQ(hb.size(), 16u);
    EXPECT_EQ(uint8_t(hb[0]), 127);

    std::string diff = run(ctx, "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7f|t2>OK.Pa:1|");
    EXPECT_EQ(uint8_t(diff[0]), 170);
    // mask 0b0001 (value index 1 of 4), then length 3 and "w7f"
    EXPECT_EQ(diff.substr(13, 5), std::string("\x02\x03w7f", 5));
}

// The source id is read from the text before ';': white space, including Unicode white space, is
// trimmed, a leading '+' is allowed, and a sign alone, '-', trailing letters or a value past
// 4294967295 all give 0. A `src_aid` member overrides the prefix, and a JSON null falls back to
// it.
TEST(RunRoad, SourceIdRules) {
    struct Case {
        std::string raw;
        std::string extra;
        uint32_t aid;
    };
    const std::string body = "dev.ok.AAAAAAAA|r>a:1|";
    const std::vector<Case> cases = {
        {" 42 ;" + body, "", 42},
        {"+42;" + body, "", 42},
        {"\xe2\x80\x83" "5\t;" + body, "", 5},  // Unicode white space trimmed
        {"-1;" + body, "", 0},
        {"4x;" + body, "", 0},
        {";" + body, "", 0},
        {"+;" + body, "", 0},
        {"4294967296;" + body, "", 0},
        {"4294967295;" + body, "", 4294967295u},
        {body, "", 0},
        {"9;" + body, ",\"src_aid\":77", 77},
        {"9;" + body, ",\"src_aid\":null", 9},
    };
    for (const auto& c : cases) {
        std::string p = run(fresh_ctx(), c.raw, c.extra);
        qv::PacketHeader h;
        ASSERT_EQ(qv::parse_header(p, h), qv::HeaderStatus::kOk) << c.raw;
        EXPECT_EQ(h.source_aid, c.aid) << c.raw;
        // The body keeps the prefix even when the id came from `src_aid` or was refused.
        EXPECT_EQ(qv::packet_body(p, h), c.raw);  // a full body keeps the text's own prefix
    }
}

// Only "full" and "full_packet" force a full packet, in any letter case; each case first sends the
// fact once so that an unforced second send would be a heartbeat.
TEST(RunRoad, StrategyWords) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"full", true},       {"FULL", true},      {"Full_Packet", true}, {"full_packet", true},
        {"full packet", false}, {"fullpacket", false}, {"", false},          {"ful", false},
    };
    for (const auto& [word, forced] : cases) {
        const uint64_t ctx = fresh_ctx();
        run(ctx, kFact);
        std::string p = run(ctx, kFact, ",\"strategy\":" + json_str(word));
        EXPECT_EQ(uint8_t(p[0]), forced ? 63 : 127) << word;
    }
}

// Null output with zero capacity still applies the fact: the call returns minus the full packet
// length, and the next identical request is already a heartbeat.
TEST(RunRoad, NullOutputStillChangesTheContext) {
    const uint64_t ctx = fresh_ctx();
    const std::string req = run_req(ctx, kFact);
    int32_t r = qv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr, 0);
    EXPECT_EQ(r, -static_cast<int32_t>(16 + kFact.size()));
    // Capacity 15 for the 16-byte heartbeat gives -16 and writes nothing.
    auto short_buf = call(qv_fusion_run_json_v1, req, 15);  // now a 16-byte heartbeat: does not fit
    EXPECT_EQ(short_buf.r, -16);
    EXPECT_TRUE(short_buf.out.empty() && short_buf.rest_untouched);
    EXPECT_EQ(uint8_t(run(ctx, kFact)[0]), 127);
}

// Each new template on one context takes the next id, from 24 up to 255, read back from byte 6 of
// its packet.
TEST(RunRoad, TemplateIdsPast255AreRecycled) {
    const uint64_t ctx = fresh_ctx();
    for (int i = 24; i <= 255; ++i) {
        std::string p = run(ctx, "3;d.s.AAAAAAAA|r" + std::to_string(i) + ">a:1|");
        ASSERT_EQ(uint8_t(p[6]), i);
    }
    // The 233rd template takes the least recently sent id, 24, and travels whole.
    const std::string raw = "3;d.s.AAAAAAAA|r256>a:1|";
    const std::string p = run(ctx, raw);
    EXPECT_EQ(uint8_t(p[0]), 63);
    EXPECT_EQ(uint8_t(p[6]), 24);
    // Sending the recycled template again yields exactly the heartbeat that `packet_write` builds
    // for source 3, id 24, that timestamp text and an empty body.
    EXPECT_EQ(run(ctx, raw), *qv::packet_write(127, 3, 24, "AAAAAAAA", ""));
}

using qv_test::TempDir;

// The registry file for source 7 under `registry_root` appears after a full packet, is not
// rewritten by a heartbeat, and comes back when a value changes.
TEST(RunRoad, RegistryFileWrittenOnChangesOnly) {
    TempDir dir;
    const std::string extra = ",\"registry_root\":" + json_str(dir.path());
    const std::string file = qv::registry_path(dir.path(), 7);
    const uint64_t ctx = fresh_ctx();
    run(ctx, kFact, extra);
    ASSERT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
    run(ctx, kFact, extra);  // heartbeat: learnt nothing, stored nothing
    EXPECT_FALSE(std::filesystem::exists(file));
    run(ctx, "7;dev.ok.AYvP5WgA|t1>OK.Cel:zzz|t2>OK.Pa:1|", extra);
    EXPECT_TRUE(std::filesystem::exists(file));
}

// The answer lists the packet meta under `__packet_meta__`, then the fact's keys, with each
// reading split into `s1_id`, `s1_s`, `s1_u` and `s1_v`.
TEST(DecompressRoad, WorkedExample) {
    auto pkt = qv::packet_write(63, 7, 24, "AYvP5WgA", "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|");
    ASSERT_TRUE(pkt);
    EXPECT_EQ(decompress(fresh_ctx(), *pkt),
              R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,)"
              R"("timestamp_raw":1700000000000},"id":"dev","s":"ok","s1_id":"t1","s1_s":"OK","s1_u":"Cel",)"
              R"("s1_v":12.3456,"t_raw":1700000000000})");
}

// Each request fails at a different check: JSON first, then a missing `packet_b64` (also
// invalid_json), strict base64 (length, no spaces, standard alphabet only, canonical padding),
// packet length, header length, command, and finally a heartbeat on a context that never learnt
// its template.
TEST(DecompressRoad, RefusalsInOrder) {
    auto hb = *qv::packet_write(127, 1, 24, "AAAAAAAA", "");
    std::string bad_crc = hb;
    // Flipping one bit of the last byte breaks the trailing CRC while the header stays readable.
    bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
    std::string unknown = *qv::packet_write(5, 1, 24, "AAAAAAAA", "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"packet_b64\":\"AAAA\"} x", R"({"error":"invalid_json"})"},
        {"{\"ctx_id\":7}", R"({"error":"invalid_json"})"},
        {"{\"packet_b64\":\"AAA\"}", R"({"error":"invalid_packet_b64"})"},
        {"{\"packet_b64\":\"AA A\"}", R"({"error":"invalid_packet_b64"})"},
        {"{\"packet_b64\":\"-_-_\"}", R"({"error":"invalid_packet_b64"})"},
        {"{\"packet_b64\":\"AAF=\"}", R"({"error":"invalid_packet_b64"})"},  // non-canonical padding bits
        {"{\"packet_b64\":\"" + qv::base64_std_encode(std::string(4, '\0')) + "\"}", R"({"error":"Packet too short"})"},
        {"{\"packet_b64\":\"" + qv::base64_std_encode(hb.substr(0, 15)) + "\"}",
         R"({"error":"Incomplete Binary Header"})"},
        {decompress_req(fresh_ctx(), unknown), R"({"error":"unknown_command"})"},
        {decompress_req(fresh_ctx(), hb), R"({"error":"fusion_receive_apply_failed"})"},
    };
    for (const auto& [req, want] : cases) EXPECT_EQ(call(qv_fusion_decompress_json_v1, req).out, want) << req;

    // Byte 1 is the route count; declaring 2 routes makes the header longer than these 19 bytes.
    std::string two_routes(19, '\0');
    two_routes[1] = 2;
    EXPECT_EQ(call(qv_fusion_decompress_json_v1, decompress_req(1, two_routes)).out,
              R"({"error":"Incomplete Binary Header"})");

    // A checksum mismatch answers with the header, creates no context and changes nothing.
    const size_t before = qv::context_cache_size();
    EXPECT_EQ(call(qv_fusion_decompress_json_v1, decompress_req(fresh_ctx(), bad_crc)).out,
              R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":false,"secure":false,"source_aid":1,)"
              R"("tid":24,"timestamp_raw":0},"error":"CRC16 mismatch"})");
    EXPECT_EQ(qv::context_cache_size(), before);
}

// Commands 64 and 128 are the secure forms of 63 and 127: the meta shows base_cmd 63 with cmd 64,
// and the secure heartbeat decodes from the template the secure full packet taught.
TEST(DecompressRoad, SecureVariantsRouteZeroAndPrefix) {
    const uint64_t rx = fresh_ctx();
    std::string full = *qv::packet_write(64, 9, 30, "AYvP5WgA", "9;d.s.AYvP5WgA|r>a.u:1|");
    std::string answer = decompress(rx, full);
    EXPECT_NE(answer.find(R"("base_cmd":63,"cmd":64,"crc16_ok":true,"secure":true)"), std::string::npos) << answer;
    std::string hb = *qv::packet_write(128, 9, 30, "AYvP5WgA", "");
    EXPECT_NE(decompress(rx, hb).find(R"("s1_v":0.0001)"), std::string::npos);

    // Route count 0: source 0, tid at byte 2, body from byte 9.
    std::string body = "x;d.s.AAAAAAAA|";
    // The packet is built by hand: command 63, route count 0, template id 5, six zero bytes that
    // the answer reports as timestamp_raw 0, the body, a zero byte, then the CRC.
    std::string p;
    p += '\x3f';
    p += '\0';
    p += '\x05';
    p += std::string(6, '\0');
    p += body;
    p += '\0';
    // CRC-16 with polynomial 0x1021 and start value 0xFFFF over every byte so far, including the
    // zero byte after the body, appended high byte first.
    uint16_t crc = qv_crc16_ccitt_pub(reinterpret_cast<const uint8_t*>(p.data()), p.size(), 0x1021, 0xFFFF);
    p += static_cast<char>(crc >> 8);
    p += static_cast<char>(crc);
    EXPECT_EQ(decompress(fresh_ctx(), p),
              R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":0,"tid":5,)"
              R"("timestamp_raw":0},"id":"d","s":"s","t_raw":0})");
}

// The receiver rejects a differential until it has decoded the full packet carrying that template;
// after that the changed value appears in the answer.
TEST(DecompressRoad, DifferentialNeedsItsTemplateFirst) {
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    std::string full = run(tx, kFact);
    std::string diff = run(tx, "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7f|t2>OK.Pa:1|");
    EXPECT_EQ(call(qv_fusion_decompress_json_v1, decompress_req(rx, diff)).out,
              R"({"error":"fusion_receive_apply_failed"})");
    decompress(rx, full);
    std::string a = decompress(rx, diff);
    EXPECT_NE(a.find(R"("s1_v":12.3457)"), std::string::npos) << a;
    // Null output: the answer length comes back negated; applying again gives the same answer.
    const std::string req = decompress_req(rx, diff);
    // Decompress follows the same size rule as run: null output returns minus the answer length,
    // and the diff applied once more still gives the same answer.
    int32_t r = qv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr, 0);
    EXPECT_EQ(r, -static_cast<int32_t>(a.size()));
    EXPECT_EQ(decompress(rx, diff), a);
}

// Messages survive every packet kind (the rebuilt trailer carries the template's closing "|").
TEST(Roads, MessageSurvivesFullHeartbeatAndDifferential) {
    // The first text travels full, the identical second one as a heartbeat, and the third, with
    // its value 1 changed to 2, as a differential; each must still carry the decoded message.
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    const std::vector<std::string> texts = {
        "4;d.s.AYvP5WgA|r>a.u:1|@aGVsbG8",
        "4;d.s.AYvP5WgA|r>a.u:1|@aGVsbG8",
        "4;d.s.AYvP5WgA|r>a.u:2|@aGVsbG8",
    };
    const int kinds[] = {63, 127, 170};
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string p = run(tx, texts[i]);
        ASSERT_EQ(uint8_t(p[0]), kinds[i]);
        std::string a = decompress(rx, p);
        EXPECT_NE(a.find(R"("msg":"hello")"), std::string::npos) << i << ": " << a;
    }
}

// Sender and receiver over a stream of changing facts; the receiver rebuilds
// every fact, also from a new context that reloads templates from disk.
void stream_round_trip(const std::string& root) {
    // A fixed seed keeps the 300 steps the same on every run; each of the three values changes
    // with chance one in three, and the source id cycles among 1 to 3, so all three packet kinds
    // must show up.
    const std::string extra = root.empty() ? "" : ",\"registry_root\":" + json_str(root);
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    std::mt19937 rng(11);
    // Counts packets by their command byte, which indexes the 256 slots directly.
    int kinds[256] = {};
    std::string vals[3] = {"1", "2", "3"};
    for (int i = 0; i < 300; ++i) {
        for (auto& v : vals)
            if (rng() % 3 == 0) v = std::to_string(rng() % 50);
        const uint32_t aid = 1 + rng() % 3;
        std::string text = "dev" + std::to_string(aid) + ".ok.AYvP5WgA|t1>OK.Cel:" + vals[0] + "|t2>OK.Pa:" + vals[1] +
                           "|t3>x.y:" + vals[2] + "|";
        std::string p = run(tx, std::to_string(aid) + ";" + text, extra);
        ++kinds[uint8_t(p[0])];
        std::string expect = decompress(rx, p, extra);
        // The receiver's object equals the one spelt out from the sent text.
        std::string sent = qv::test::object_text(text, p);
        ASSERT_EQ(expect, sent) << i;
    }
    EXPECT_GT(kinds[63], 0);
    EXPECT_GT(kinds[127], 0);
    EXPECT_GT(kinds[170], 0);
    if (root.empty()) return;
    // A receiver in a new context learns nothing from packets, only from the files.
    const uint64_t rx2 = fresh_ctx();
    // This fact's template was already learnt by `tx`, so its packet does not carry it whole;
    // `rx2` can only decode it from the registry files.
    std::string p = run(tx, "2;dev2.ok.AYvP5WgA|t1>OK.Cel:9|t2>OK.Pa:9|t3>x.y:9|", extra);
    std::string a = decompress(rx2, p, extra);
    EXPECT_EQ(a, qv::test::object_text("dev2.ok.AYvP5WgA|t1>OK.Cel:9|t2>OK.Pa:9|t3>x.y:9|", p));
}

TEST(Roads, StreamWithoutRegistryRoot) { stream_round_trip(""); }
TEST(Roads, StreamWithRegistryRoot) {
    TempDir dir;
    stream_round_trip(dir.path());
}

// Six threads send their own value on one shared context after a first full packet; each result
// must be a heartbeat or a differential carrying that same thread's value.
TEST(Roads, ThreadsOnOneContextNeverInterleave) {
    const uint64_t ctx = fresh_ctx();
    run(ctx, "5;d.s.AAAAAAAA|r>a:x|");
    constexpr int kThreads = 6, kCalls = 200;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            const std::string v = "v" + std::to_string(t);
            // Each thread appends only to its own vector, so the results need no lock.
            for (int i = 0; i < kCalls; ++i) got[t].push_back(run(ctx, "5;d.s.AAAAAAAA|r>a:" + v + "|"));
        });
    for (auto& t : ts) t.join();
    for (int t = 0; t < kThreads; ++t)
        for (const auto& p : got[t]) {
            ASSERT_TRUE(uint8_t(p[0]) == 127 || uint8_t(p[0]) == 170);
            // A differential packet (mask: value 1 of 2) carries exactly this thread's value: the
            // state it met was left whole by the call before it.
            if (uint8_t(p[0]) == 170) {
                EXPECT_EQ(p.substr(13, 4), std::string("\x02\x02", 2) + "v" + std::to_string(t));
            }
        }
}

// ---- batch ----

using qv_test::batch_item;
using qv_test::batch_request;

// Splits a batch answer: a u32 count, then for each entry a u32 length and that many bytes. The
// count is not compared with the entries here; callers check the size, and the reader must end
// exactly after the last entry.
std::vector<std::string> entries(const std::string& answer) {
    std::vector<std::string> out;
    qv::ByteReader r(answer);
    uint32_t count = 0;
    EXPECT_TRUE(r.u32(count));
    uint32_t n = 0;
    std::string_view p;
    while (r.u32(n) && r.bytes(n, p)) out.emplace_back(p);
    EXPECT_TRUE(r.at_end());
    return out;
}

// The compressor is created once, on first use, from `config_blob(4, 0)` and shared by every batch
// test; it is never freed.
uint64_t compressor4() {
    static uint64_t h = [] {
        const std::string cfg = qv_test::config_blob(4, 0);
        return qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    }();
    return h;
}

// Two readings, t1 with value `v` in Cel and t2 fixed at 2.5 m/s; `msg` adds a message only when
// given.
std::string fact_blob(double v, const char* msg = nullptr) {
    qv_test::FactIn f;
    f.readings = {{"t1", "ok", v, "Cel"}, {"t2", "ok", 2.5, "m/s"}};
    if (msg) f.msg = msg;
    return qv_test::fact_blob(f);
}

// Fewer than the 24 header bytes give 0; a count of 0 answers with just the 4-byte count. Setting
// byte 23 to 5 declares five bytes after the header while only four follow, and unknown compressor
// handles 0 and 999999 are refused before any context is created.
TEST(BatchRoad, SetupRefusals) {
    EXPECT_EQ(call(qv_pipeline_batch_v1, std::string(23, '\0')).r, 0);
    auto empty = call(qv_pipeline_batch_v1, batch_request(compressor4(), fresh_ctx(), 0, "", {}));
    EXPECT_EQ(empty.r, 4);
    EXPECT_EQ(empty.out, std::string(4, '\0'));
    std::string r5 = batch_request(compressor4(), fresh_ctx(), 0, "", {});
    r5[23] = 5;
    r5 += "abcd";  // 28 bytes: 24 + 5 > 28
    EXPECT_EQ(call(qv_pipeline_batch_v1, r5).r, 0);
    const size_t before = qv::context_cache_size();
    EXPECT_EQ(call(qv_pipeline_batch_v1, batch_request(0, fresh_ctx(), 0, "", {})).r, 0);
    EXPECT_EQ(call(qv_pipeline_batch_v1, batch_request(999999, fresh_ctx(), 0, "", {})).r, 0);
    EXPECT_EQ(qv::context_cache_size(), before);
}

// With a count of 3 only three items are read, so the trailing text is never parsed; the garbage
// item leaves an empty entry without stopping the batch, and the third item repeats the first, so
// it comes back as a 16-byte heartbeat.
TEST(BatchRoad, ItemsFailuresAndTruncation) {
    const uint64_t ctx = fresh_ctx();
    auto a = call(qv_pipeline_batch_v1,
                  batch_request(compressor4(), ctx, 3, "",
                                {batch_item(7, false, fact_blob(1.0)), batch_item(7, false, "garbage"),
                                 batch_item(7, false, fact_blob(1.0)), std::string("trailing bytes ignored")}));
    ASSERT_GT(a.r, 0);
    auto e = entries(a.out);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(uint8_t(e[0][0]), 63);
    EXPECT_TRUE(e[1].empty());
    EXPECT_EQ(uint8_t(e[2][0]), 127);
    EXPECT_EQ(e[2].size(), 16u);
    qv::PacketHeader h;
    ASSERT_EQ(qv::parse_header(e[0], h), qv::HeaderStatus::kOk);
    // The batch writes the item's source id in front of the compressed text, as a run request
    // would.
    EXPECT_EQ(qv::packet_body(e[0], h).substr(0, 2), "7;");

    // Count 3, one complete item: its entry and one empty entry, nothing more.
    std::string half = batch_item(7, false, fact_blob(2.0));
    auto t = call(qv_pipeline_batch_v1,
                  batch_request(compressor4(), fresh_ctx(), 3, "", {batch_item(7, false, fact_blob(1.0)), half.substr(0, 12)}));
    EXPECT_EQ(t.out.substr(0, 4), std::string("\0\0\0\3", 4));
    auto te = entries(t.out);
    ASSERT_EQ(te.size(), 2u);
    EXPECT_FALSE(te[0].empty());
    EXPECT_TRUE(te[1].empty());

    // The full flag sends an unchanged fact in full again.
    auto f = entries(call(qv_pipeline_batch_v1, batch_request(compressor4(), ctx, 1, "", {batch_item(7, true, fact_blob(1.0))})).out);
    EXPECT_EQ(uint8_t(f[0][0]), 63);
}

// A root of bytes 0xFF 0xFE is not UTF-8, so it is dropped: the packet is still made and no such
// directory appears in the working directory.
TEST(BatchRoad, RootThatIsNotUtf8IsIgnored) {
    auto a = call(qv_pipeline_batch_v1,
                  batch_request(compressor4(), fresh_ctx(), 1, "\xff\xfe", {batch_item(1, false, fact_blob(1.0))}));
    ASSERT_GT(a.r, 0);
    EXPECT_EQ(uint8_t(entries(a.out)[0][0]), 63);
    EXPECT_FALSE(std::filesystem::exists("\xff\xfe"));
}

// A batch answers exactly what compress followed by successive runs would.
TEST(BatchRoad, EqualsSuccessiveRunCalls) {
    std::vector<std::string> items, texts;
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i) {
        uint32_t aid = 1 + rng() % 2;
        std::string fact = fact_blob(static_cast<double>(rng() % 4) / 4, i % 7 == 0 ? "note" : nullptr);
        bool full = rng() % 10 == 0;
        items.push_back(batch_item(aid, full, fact));
        auto text = call(
            [](const uint8_t* in, size_t n, uint8_t* out, size_t cap) noexcept {
                return qv_compress_fact_v1(compressor4(), in, n, out, cap);
            },
            fact);
        ASSERT_GT(text.r, 0);
        texts.push_back(run_req(0, std::to_string(aid) + ";" + text.out,
                                std::string(",\"src_aid\":") + std::to_string(aid) + (full ? ",\"strategy\":\"full\"" : "")));
    }
    const uint64_t bctx = fresh_ctx(), rctx = fresh_ctx();
    // Capacity of 1 MiB so that all 60 entries fit in one answer.
    auto b = call(qv_pipeline_batch_v1, batch_request(compressor4(), bctx, 60, "", items), 1 << 20);
    ASSERT_GT(b.r, 0);
    auto e = entries(b.out);
    ASSERT_EQ(e.size(), 60u);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string req = texts[i];
        // The ten characters `"ctx_id":0` are swapped for the receiving context; the runs go in
        // item order because each one changes that context's state.
        req.replace(req.find("\"ctx_id\":0"), 10, "\"ctx_id\":" + std::to_string(rctx));
        EXPECT_EQ(e[i], call(qv_fusion_run_json_v1, req).out) << i;
    }
}

}  // namespace

namespace {

// The conformance suite through the sender's road: accepted cases give a
// packet, refused ones the invalid_json text. The two cases that are only an
// unclosed object take the request's closing brace as their own; the record
// tests read those standalone.
TEST(RunRoad, JsonConformanceSuiteThroughTheEntryPoint) {
    namespace fs = std::filesystem;
    // Files named y_ must be accepted and n_ refused; other prefixes and the two listed files are
    // skipped.
    const std::set<std::string> steals_brace = {"n_structure_open_object.json", "n_structure_unclosed_object.json"};
    int y = 0, n = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(QV_TEST_DATA) / "jsontestsuite")) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 2 || name[1] != '_' || (name[0] != 'y' && name[0] != 'n') || steals_brace.count(name))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Each file's text becomes the value of an `extra` member, so the run succeeds only if the
        // parser accepts it; all cases share context 4242, so accepted ones give a full packet or
        // a heartbeat, neither starting with '{'.
        const std::string req = R"({"ctx_id":4242,"raw_input":"1;d.s.AAAAAAAA|","extra":)" + body + "}";
        auto c = call(qv_fusion_run_json_v1, req);
        if (name[0] == 'y') {
            ++y;
            EXPECT_TRUE(c.r > 0 && c.out[0] != '{') << name << " -> " << c.out.substr(0, 40);
        } else {
            ++n;
            EXPECT_EQ(c.out, R"({"error":"invalid_json"})") << name;
        }
    }
    // The lower bounds fail the test if the suite directory is empty or lacking most of its files.
    EXPECT_GT(y, 90);
    EXPECT_GT(n, 180);
}

}  // namespace
