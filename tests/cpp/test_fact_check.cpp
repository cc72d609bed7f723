// The fact check: the body-check byte carries the CRC-8 of the fact text the
// receiver ends with, written on request by the senders and verified on
// request by the receiver.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "common/json_text.hpp"
#include "fusion/fact_check.hpp"
#include "fusion/template_fill.hpp"
#include "packet/crc.hpp"
#include "packet/packet.hpp"
#include "pipeline/registry_files.hpp"
#include "quandralveth_dicore.h"
#include "support/call.hpp"
#include "support/json_quote.hpp"
#include "test_blobs.hpp"
#include "test_util.hpp"

namespace {

using qv_test::Call;
using qv_test::call;
using qv_test::json_str;

namespace fs = std::filesystem;

// CRC-8/SMBUS bit by bit, independent of the library's tables.
uint8_t crc8_ref(std::string_view s) {
    uint8_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : (crc << 1));
    }
    return crc;
}


uint64_t fresh_ctx() {
    static uint64_t next = 14'000'000;
    return ++next;
}

constexpr std::string_view kOn = R"(,"fact_check":true)";

std::string run(uint64_t ctx, std::string_view raw, std::string_view extra = kOn, std::string_view root = "") {
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_str(raw) + std::string(extra);
    if (!root.empty()) req += ",\"registry_root\":" + json_str(root);
    req += "}";
    auto c = call(qv_fusion_run_json_v1, req);
    EXPECT_GT(c.r, 0) << raw;
    return c.out;
}

std::string receive(uint64_t ctx, std::string_view packet, std::string_view extra = kOn) {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                            qv::base64_std_encode(packet) + "\"" + std::string(extra) + "}";
    auto c = call(qv_fusion_decompress_json_v1, req);
    EXPECT_GT(c.r, 0);
    return c.out;
}

// The answer a receiver gives for a fact it refused as stale.
std::string refused(std::string_view packet) {
    qv::PacketHeader h;
    qv::parse_header(packet, h);
    const std::string ok = qv::test::object_text("x.y.AAAAAAAA|", packet);  // meta with crc16_ok true
    const size_t end = ok.find('}');
    return ok.substr(0, end + 1) + R"(,"error":"fact_check_failed"})";
}

std::string delivered(std::string_view text, std::string_view packet) { return qv::test::object_text(text, packet); }

uint8_t check_byte(std::string_view packet) { return static_cast<uint8_t>(packet[packet.size() - 3]); }
uint8_t cmd(std::string_view packet) { return static_cast<uint8_t>(packet[0]); }

std::string after_prefix(std::string_view raw) { return std::string(raw.substr(raw.find(';') + 1)); }

TEST(FactCheck, SlicedCrc8MatchesTheBitwiseRule) {
    std::mt19937 rng(14);
    for (size_t len = 0; len < 70; ++len) {
        std::string s(len, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        EXPECT_EQ(qv::crc8_smbus(s.data(), s.size()), crc8_ref(s)) << len;
        // Continued over two pieces it is the CRC of the whole.
        const size_t cut = len / 3;
        EXPECT_EQ(qv::crc8(s.data() + cut, len - cut, 0x07, qv::crc8_smbus(s.data(), cut)), crc8_ref(s)) << len;
    }
    EXPECT_EQ(qv_crc8(reinterpret_cast<const uint8_t*>("123456789"), 9, 0x07, 0x00), 0xF4);
}

// The streamed check equals the CRC of the filled text, the literal rule
// included (0x01 inside a time or a value, placeholders running out).
TEST(FactCheck, StreamedCheckIsTheCheckOfTheFilledText) {
    struct Case {
        const char* name;
        std::string sig, ts;
        qv::Values vals;
    };
    qv::Values many;
    std::string many_sig = "d.s.{TS}|";
    for (int i = 0; i < 150; ++i) {
        many_sig += "r" + std::to_string(i) + ">\x01:\x01|";
        many.push_back("v" + std::to_string(i));
        many.push_back(std::to_string(i * 7));
    }
    const std::vector<Case> cases = {
        {"plain", "dev.ok.{TS}|t1>\x01:\x01|", "AYvP5WgA", {"OK.Cel", "w7e"}},
        {"no values", "dev.ok.{TS}|", "AYvP5WgA", {}},
        {"trailer after values", "dev.ok.{TS}|t1>\x01:\x01|@aGVsbG8", "AYvP5WgA", {"OK.Cel", ""}},
        {"placeholder before the time", "\x01.{TS}|\x01", "TT", {"a", "b"}},
        {"value holding 0x01", "d.{TS}|\x01:\x01|", "T", {"\x01", "5"}},
        {"time holding 0x01", "d.{TS}|\x01|", "\x01T", {"v"}},
        {"more placeholders than values", "d.{TS}|\x01:\x01|\x01", "T", {"a"}},
        {"two time marks", "{TS}.{TS}|\x01", "T", {"a"}},
        {"150 readings", many_sig, "AYvP5WgA", many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = qv::template_fill(c.sig, c.ts, c.vals);
        ASSERT_TRUE(text);
        auto check = qv::fact_check_filled(c.sig, c.ts, c.vals);
        ASSERT_TRUE(check);
        EXPECT_EQ(*check, crc8_ref(*text));
    }
    // Templates that do not fill have no check.
    EXPECT_FALSE(qv::fact_check_filled("no mark \x01", "T", {"a"}));
    EXPECT_FALSE(qv::fact_check_filled("d.{TS}|\x01", "T", {"a", "b"}));
}

// Without the switches the packets are today's: the body check is the CRC-8
// of the body, whatever "fact_check": false says; with it only the check
// byte (and so the packet check) of heartbeats and differentials changes.
TEST(FactCheck, SwitchOffGivesTodaysBytes) {
    const std::vector<std::string> facts = {
        "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|", "7;dev.ok.AYvP5WgB|t1>OK.Cel:w7e|t2>OK.Pa:1|",
        "7;dev.ok.AYvP5WgC|t1>OK.Cel:w7f|t2>OK.Pa:1|", "7;dev.ok.AYvP5WgD|t1>OK.Cel:w7f|t2>OK.Pa:2|"};
    const uint64_t plain = fresh_ctx(), off = fresh_ctx(), on = fresh_ctx();
    for (const std::string& f : facts) {
        const std::string a = run(plain, f, ""), b = run(off, f, R"(,"fact_check":false)"), c = run(on, f);
        EXPECT_EQ(a, b);
        ASSERT_EQ(a.size(), c.size());
        const std::string body = a.substr(13, a.size() - 16);
        EXPECT_EQ(check_byte(a), crc8_ref(body));
        if (cmd(a) == 63) {
            EXPECT_EQ(a, c);
        } else {
            EXPECT_EQ(a.substr(0, a.size() - 3), c.substr(0, c.size() - 3));
            EXPECT_EQ(check_byte(c), crc8_ref(after_prefix(f)));  // the rebuilt text, not the body
        }
    }
}

// Every packet kind written with the check and received with it: each fact
// is delivered exactly as without the check.
TEST(FactCheck, EveryPacketKindRoundTrips) {
    std::string big = "9;big.ok.AYvP5WgA|";
    std::string big2 = "9;big.ok.AYvP5WgB|";
    for (int i = 0; i < 140; ++i) {
        big += "r" + std::to_string(i) + ">OK.Z:" + std::to_string(i) + "|";
        big2 += "r" + std::to_string(i) + ">OK.Z:" + std::to_string(i == 0 ? 1 : i) + "|";
    }
    const std::vector<std::pair<std::string, std::string>> facts = {
        {"full", "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|"},
        {"heartbeat", "7;dev.ok.AYvP5WgB|t1>OK.Cel:w7e|"},
        {"differential", "7;dev.ok.AYvP5WgC|t1>OK.Cel:w7f|"},
        {"message trailer", "8;m.ok.AYvP5WgA|t1>OK.Cel:1|@aGVsbG8"},
        {"message trailer, differential", "8;m.ok.AYvP5WgB|t1>OK.Cel:2|@aGVsbG8"},
        {"no readings, forced full", "6;bare.ok.AYvP5WgA|"},
        {"no readings, heartbeat", "6;bare.ok.AYvP5WgB|"},
        {"280 values", big},
        {"280 values, heartbeat", big},
        {"280 values, one changed (travels full)", big2},
        {"280 values, heartbeat again", big2},
    };
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    for (const auto& [name, raw] : facts) {
        SCOPED_TRACE(name);
        const bool force = name == "no readings, forced full";
        const std::string p = run(tx, raw, force ? R"(,"fact_check":true,"strategy":"full")" : kOn);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(receive(rx, p), delivered(after_prefix(raw), p));
    }
}

// A lost differential leaves the receiver stale: without the check it
// delivers wrong facts, with it refuses them; the state changes still land,
// so a value that changes again heals, and a full packet heals all.
TEST(FactCheck, StaleReceiverRefusedUntilHealed) {
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx(), rx_plain = fresh_ctx();
    auto both = [&](const std::string& p) { return std::make_pair(receive(rx, p), receive(rx_plain, p, "")); };
    const std::string f0 = "7;dev.ok.AYvP5WgA|a>OK.Z:1|b>OK.Z:1|";
    both(run(tx, f0));
    const std::string lost = run(tx, "7;dev.ok.AYvP5WgB|a>OK.Z:2|b>OK.Z:1|");
    ASSERT_EQ(cmd(lost), 170);

    const std::string f2 = "7;dev.ok.AYvP5WgC|a>OK.Z:2|b>OK.Z:1|";
    const std::string hb = run(tx, f2);
    ASSERT_EQ(cmd(hb), 127);
    auto [checked, plain] = both(hb);
    EXPECT_EQ(checked, refused(hb));
    EXPECT_NE(plain, delivered(after_prefix(f2), hb));  // today: a wrong fact, silently
    EXPECT_NE(plain.find("\"__packet_meta__\""), std::string::npos);

    // Another value changes: still stale in "a", still refused (b is stored).
    const std::string f3 = "7;dev.ok.AYvP5WgD|a>OK.Z:2|b>OK.Z:5|";
    const std::string d3 = run(tx, f3);
    ASSERT_EQ(cmd(d3), 170);
    EXPECT_EQ(receive(rx, d3), refused(d3));
    // "a" changes again: the receiver's values are the sender's once more.
    const std::string f4 = "7;dev.ok.AYvP5WgE|a>OK.Z:3|b>OK.Z:5|";
    const std::string d4 = run(tx, f4);
    EXPECT_EQ(receive(rx, d4), delivered(after_prefix(f4), d4));

    // Lost again, then healed by a full packet.
    run(tx, "7;dev.ok.AYvP5WgF|a>OK.Z:4|b>OK.Z:5|");
    const std::string f6 = "7;dev.ok.AYvP5WgG|a>OK.Z:4|b>OK.Z:5|";
    const std::string hb6 = run(tx, f6);
    EXPECT_EQ(receive(rx, hb6), refused(hb6));
    const std::string full = run(tx, f6, R"(,"fact_check":true,"strategy":"full")");
    ASSERT_EQ(cmd(full), 63);
    EXPECT_EQ(receive(rx, full), delivered(after_prefix(f6), full));
    const std::string hb7 = run(tx, "7;dev.ok.AYvP5WgH|a>OK.Z:4|b>OK.Z:5|");
    EXPECT_EQ(receive(rx, hb7), delivered("dev.ok.AYvP5WgH|a>OK.Z:4|b>OK.Z:5|", hb7));
}

// Two senders on one source: each believes the receiver holds its own values.
TEST(FactCheck, TwoSendersOnOneSource) {
    const uint64_t a = fresh_ctx(), b = fresh_ctx(), rx = fresh_ctx();
    receive(rx, run(a, "7;dev.ok.AYvP5WgA|t>OK.Z:1|"));
    receive(rx, run(b, "7;dev.ok.AYvP5WgB|t>OK.Z:2|"));  // B's first packet is full: the receiver now holds 2
    const std::string hb = run(a, "7;dev.ok.AYvP5WgC|t>OK.Z:1|");
    ASSERT_EQ(cmd(hb), 127);
    EXPECT_EQ(receive(rx, hb), refused(hb));
}

// A sender restarted from a registry file older than what it sent.
TEST(FactCheck, SenderRestartedFromAnOldFile) {
    char tmpl[] = "/tmp/qv-fact-check-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    receive(rx, run(tx, "7;dev.ok.AYvP5WgA|t>OK.Z:1|", kOn, root));
    const std::string file = qv::registry_path(root, 7);
    std::ifstream in(file, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    receive(rx, run(tx, "7;dev.ok.AYvP5WgB|t>OK.Z:2|", kOn, root));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << old;

    const uint64_t restarted = fresh_ctx();
    const std::string hb = run(restarted, "7;dev.ok.AYvP5WgC|t>OK.Z:1|", kOn, root);
    ASSERT_EQ(cmd(hb), 127);  // it believes the receiver holds 1
    EXPECT_EQ(receive(rx, hb), refused(hb));
    fs::remove_all(root);
}

// A full packet whose check does not match (a peer that writes something
// else) is refused, and still teaches its template.
TEST(FactCheck, FullPacketWithAForeignCheckStillTeaches) {
    const std::string raw = "7;dev.ok.AYvP5WgA|t>OK.Z:1|";
    const std::string good = *qv::packet_write(63, 7, 24, "AYvP5WgA", raw);
    const std::string bad = *qv::packet_write(63, 7, 24, "AYvP5WgA", raw, static_cast<uint8_t>(check_byte(good) ^ 1));
    const uint64_t rx = fresh_ctx();
    EXPECT_EQ(receive(rx, bad), refused(bad));
    EXPECT_EQ(receive(rx, bad, ""), delivered(after_prefix(raw), bad));  // without the check: delivered
    const std::string hb = *qv::packet_write(127, 7, 24, "AYvP5WgB", "", crc8_ref("dev.ok.AYvP5WgB|t>OK.Z:1|"));
    EXPECT_EQ(receive(rx, hb), delivered("dev.ok.AYvP5WgB|t>OK.Z:1|", hb));
}

TEST(FactCheck, WronglyTypedSwitchIsInvalidJson) {
    const std::string pkt = *qv::packet_write(63, 7, 24, "AYvP5WgA", "7;dev.ok.AYvP5WgA|t>OK.Z:1|");
    const std::string b64 = qv::base64_std_encode(pkt);
    for (const char* v : {"1", "0", "\"true\"", "null", "[]", "{}", "1.0"}) {
        SCOPED_TRACE(v);
        const std::string run_req = std::string(R"({"raw_input":"7;d.s.AYvP5WgA|","fact_check":)") + v + "}";
        EXPECT_EQ(call(qv_fusion_run_json_v1, run_req).out, R"({"error":"invalid_json"})");
        EXPECT_EQ(call(qv_fusion_relay_json_v1, run_req).out, R"({"error":"invalid_json"})");
        const std::string dec_req = R"({"packet_b64":")" + b64 + R"(","fact_check":)" + v + "}";
        EXPECT_EQ(call(qv_fusion_decompress_json_v1, dec_req).out, R"({"error":"invalid_json"})");
    }
    // Twice is a repeated member; the array forms have no place for it.
    EXPECT_EQ(call(qv_fusion_decompress_json_v1,
                   R"({"packet_b64":")" + b64 + R"(","fact_check":true,"fact_check":true})").out,
              R"({"error":"invalid_json"})");
    EXPECT_EQ(call(qv_fusion_run_json_v1, R"([1,"7;d.s.AYvP5WgA|","",null,null,true])").out,
              R"({"error":"invalid_json"})");
    EXPECT_EQ(call(qv_fusion_decompress_json_v1, "[1,\"" + b64 + "\",null,true]").out, R"({"error":"invalid_json"})");
    EXPECT_GT(call(qv_fusion_run_json_v1, R"({"raw_input":"7;d.s.AYvP5WgA|","fact_check":false})").r, 0);
}

// The batch extension: flags 0 is the plain batch, bit 0 writes the check
// exactly as the run road does, any other bit refuses.
TEST(FactCheck, BatchFlags) {
    const std::string cfg = qv_test::config_blob(4, 0);
    const uint64_t comp = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    ASSERT_NE(comp, 0u);
    auto request = [&](uint64_t ctx) {
        std::string req;
        qv::put_u64(req, comp);
        qv::put_u64(req, ctx);
        qv::put_u32(req, 4);
        qv::put_u32(req, 0);
        for (int i = 0; i < 4; ++i) {
            qv_test::FactIn f;
            f.ts = 1700000000000.0 + i * 1000.0;
            f.readings = {{"t1", "ok", i < 2 ? 1.5 : 2.5, "Cel"}, {"t2", "ok", 3.0, "Pa"}};
            const std::string fact = qv_test::fact_blob(f);
            qv::put_u32(req, 7);
            qv::put_u8(req, 0);
            qv::put_u32(req, static_cast<uint32_t>(fact.size()));
            req += fact;
        }
        return req;
    };
    auto batch = [](uint32_t flags, const std::string& req) {
        std::string out(1 << 14, '\0');
        const int32_t n = qv_pipeline_batch_flags_v1(flags, reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                     reinterpret_cast<uint8_t*>(out.data()), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    auto packets = [](const std::string& answer) {
        std::vector<std::string> out;
        qv::ByteReader r(answer);
        uint32_t count = 0, len = 0;
        r.u32(count);
        std::string_view p;
        while (r.u32(len) && r.bytes(len, p)) out.emplace_back(p);
        return out;
    };
    const std::string req0 = request(fresh_ctx());
    std::string plain(1 << 14, '\0');
    const int32_t n = qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req0.data()), req0.size(),
                                           reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    ASSERT_GT(n, 0);
    plain.resize(static_cast<size_t>(n));
    EXPECT_EQ(batch(0, request(fresh_ctx())), plain);
    for (uint32_t bad : {2u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
        const uint64_t ctx = fresh_ctx();
        EXPECT_EQ(batch(bad, request(ctx)), "") << bad;
    }

    const std::vector<std::string> checked = packets(batch(1, request(fresh_ctx())));
    const std::vector<std::string> unchecked = packets(plain);
    ASSERT_EQ(checked.size(), 4u);
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    std::vector<uint8_t> kinds;
    for (size_t i = 0; i < checked.size(); ++i) {
        kinds.push_back(cmd(checked[i]));
        // The run road with the same text and the switch writes the same packet.
        const std::string full_text = checked[0].substr(13, checked[0].size() - 16);
        if (i == 0) {
            EXPECT_EQ(run(tx, full_text), checked[0]);
        }
        EXPECT_EQ(checked[i].substr(0, checked[i].size() - 3), unchecked[i].substr(0, unchecked[i].size() - 3));
        const std::string answer = receive(rx, checked[i]);
        EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
    }
    EXPECT_EQ(kinds, (std::vector<uint8_t>{63, 127, 170, 127}));
    qv_compressor_free_v1(comp);
}

// A save that cannot be written removes the source's old file, so a restart
// starts that source afresh instead of from values older than what was sent.
// The failure is injected with a file size limit (SIGXFSZ ignored, so the
// write fails with EFBIG), in a child process so the limit stays there.
TEST(RegistryFiles, FailedSaveRemovesTheOldFile) {
    char tmpl[] = "/tmp/qv-save-fail-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    qv::Registries regs;
    qv::store_template(regs[7], 24, "d.{TS}|\x01", {"1"});
    qv::registry_save(regs, 7, root);
    const std::string file = qv::registry_path(root, 7);
    ASSERT_TRUE(fs::exists(file));
    const auto small = fs::file_size(file);

    qv::store_template(regs[7], 25, std::string(4096, 'x') + "{TS}", {std::string(4096, 'y')});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(small + 64), static_cast<rlim_t>(small + 64)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
        qv::registry_save(regs, 7, root);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(file));
    // Nothing else is left behind either (no temporary file).
    EXPECT_TRUE(fs::is_empty(fs::path(file).parent_path()));

    // A later save that works writes the file again.
    qv::registry_save(regs, 7, root);
    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(root);
}

}  // namespace
