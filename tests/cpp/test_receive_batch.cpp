// The batch receiver against the decompress export it stands for, and the
// direct answer writer against the member-list builder it replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "packet/crc.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/fact_object.hpp"
#include "pipeline/packet_meta.hpp"
#include "quandralveth_dicore.h"
#include "support/call.hpp"
#include "test_blobs.hpp"

namespace {

using qv_test::Call;
using qv_test::call;

// Batch answers run past the default buffer.
Call big_call(qv_test::IoFn fn, std::string_view in) { return call(fn, in, 1 << 22); }



uint64_t fresh_ctx() {
    static uint64_t next = 7'300'000;
    return ++next;
}

std::string receive_request(uint64_t ctx, uint32_t flags, std::string_view root, const std::vector<std::string>& packets,
                            uint32_t count) {
    std::string r;
    qv::put_u64(r, ctx);
    qv::put_u32(r, flags);
    qv::put_u32(r, count);
    qv::put_u32(r, static_cast<uint32_t>(root.size()));
    r += root;
    for (const auto& p : packets) {
        qv::put_u32(r, static_cast<uint32_t>(p.size()));
        r += p;
    }
    return r;
}
std::string receive_request(uint64_t ctx, std::string_view root, const std::vector<std::string>& packets) {
    return receive_request(ctx, 0, root, packets, static_cast<uint32_t>(packets.size()));
}

// The count and the entries of an answer; the entries must end the answer exactly.
std::vector<std::string> entries(const std::string& answer, uint32_t& count) {
    qv::ByteReader r(answer);
    EXPECT_TRUE(r.u32(count));
    std::vector<std::string> out;
    std::string_view e;
    while (!r.at_end()) {
        if (!r.lp_bytes(e)) {
            ADD_FAILURE() << "answer ends inside an entry";
            break;
        }
        out.emplace_back(e);
    }
    return out;
}

// What the decompress export answers for one packet (empty where it returns 0).
std::string decompress_one(uint64_t ctx, std::string_view root, std::string_view packet) {
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + qv::base64_std_encode(packet) + "\"";
    if (!root.empty()) req += ",\"registry_root\":\"" + std::string(root) + "\"";
    req += "}";
    const Call c = call(qv_fusion_decompress_json_v1, req, 1 << 16);
    EXPECT_GE(c.r, 0);
    return c.out;
}

// The bundled hourly weather as compact fact texts ("7;" prefixed), three readings each.
std::vector<std::string> weather_texts(size_t limit) {
    std::ifstream in(std::string(QV_TEST_DATA) + "/../../examples/data/weather/seattle-weather-hourly-normals.csv");
    EXPECT_TRUE(in.good());
    const std::string cfg = qv_test::config_blob(4, 0, {{"\xC2\xB0" "c", "Cel"}});
    const uint64_t comp = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    std::vector<std::string> texts;
    std::string line;
    std::getline(in, line);  // header
    double t = 1262307600000.0;
    while (texts.size() < limit && std::getline(in, line)) {
        std::stringstream ss(line);
        std::string date, p, tc, w;
        std::getline(ss, date, ',');
        std::getline(ss, p, ',');
        std::getline(ss, tc, ',');
        std::getline(ss, w, ',');
        qv_test::FactIn f;
        f.id = "seattle";
        f.ts = t;
        t += 3600000.0;
        f.readings = {{"pressure", "ok", std::stod(p), "hPa"},
                      {"temperature", "ok", std::stod(tc), "\xC2\xB0" "C"},
                      {"wind", "ok", std::stod(w), "m/s"}};
        const std::string blob = qv_test::fact_blob(f);
        std::string out(4096, '\0');
        const int32_t n = qv_compress_fact_v1(comp, reinterpret_cast<const uint8_t*>(blob.data()), blob.size(),
                                              reinterpret_cast<uint8_t*>(out.data()), out.size());
        EXPECT_GT(n, 0);
        texts.push_back("7;" + out.substr(0, static_cast<size_t>(n > 0 ? n : 0)));
    }
    qv_compressor_free_v1(comp);
    return texts;
}

std::string run_packet(uint64_t ctx, const std::string& text) {
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + text + "\"}";
    const Call c = call(qv_fusion_run_json_v1, req, 1 << 16);
    EXPECT_GT(c.r, 0) << text;
    return c.out;
}

std::string with_crc16(std::string p) {
    const uint16_t c = qv::crc16_ccitt_false(reinterpret_cast<const unsigned char*>(p.data()), p.size() - 2);
    p[p.size() - 2] = static_cast<char>(c >> 8);
    p[p.size() - 1] = static_cast<char>(c);
    return p;
}

// Packets of every kind the receiver meets: a weather stream (full,
// heartbeats, differentials) interleaved with refusals of every sort.
std::vector<std::string> mixed_packets(size_t facts) {
    const uint64_t tx = fresh_ctx();
    std::vector<std::string> out;
    const auto texts = weather_texts(facts);
    std::string first;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string p = run_packet(tx, texts[i]);
        if (i == 0) first = p;
        out.push_back(p);
        switch (i % 17) {
            case 3: out.push_back(""); break;                                  // 0 bytes: too short
            case 5: out.push_back(p.substr(0, 4)); break;                      // too short
            case 7: out.push_back(p.substr(0, 11)); break;                     // incomplete header
            case 9: {                                                          // checksum mismatch
                std::string bad = p;
                bad.back() ^= 0x5A;
                out.push_back(bad);
                break;
            }
            case 11: {                                                         // unknown command
                std::string bad = p;
                bad[0] = 5;
                out.push_back(with_crc16(bad));
                break;
            }
            case 13: {                                                         // secure variant, unknown source
                std::string bad = p;
                bad[0] = static_cast<char>(qv_cmd_secure_variant(static_cast<uint8_t>(bad[0])));
                bad[5] = 99;
                out.push_back(with_crc16(bad));
                break;
            }
            case 15: out.push_back(first); break;                              // the full packet again
            default: break;
        }
    }
    // A full packet whose body is not UTF-8, and one with a body that does not decompose.
    out.push_back(*qv::packet_write(63, 8, 30, "AYvP5WgA", "\xff\xfe"));
    out.push_back(*qv::packet_write(63, 8, 31, "AYvP5WgA", "8;no bar here"));
    return out;
}

TEST(ReceiveBatch, EqualsPerPacketDecompress) {
    const std::vector<std::string> packets = mixed_packets(600);
    const uint64_t bctx = fresh_ctx(), pctx = fresh_ctx();
    const Call b = big_call(qv_pipeline_receive_batch_v1, receive_request(bctx, "", packets));
    ASSERT_GT(b.r, 0);
    uint32_t count = 0;
    const auto e = entries(b.out, count);
    EXPECT_EQ(count, packets.size());
    ASSERT_EQ(e.size(), packets.size());
    size_t facts = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(e[i], decompress_one(pctx, "", packets[i])) << i;
        facts += e[i].find("\"s3_v\"") != std::string::npos;
    }
    EXPECT_GT(facts, 600u);  // the weather stream itself decoded, not only refusals
}

TEST(ReceiveBatch, WithRegistryRootEqualsPerPacketDecompress) {
    const std::vector<std::string> packets = mixed_packets(120);
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("qv_rb_" + std::to_string(::getpid()));
    const std::string rb = (base / "b").string(), rp = (base / "p").string();
    const Call b = big_call(qv_pipeline_receive_batch_v1, receive_request(fresh_ctx(), rb, packets));
    ASSERT_GT(b.r, 0);
    uint32_t count = 0;
    const auto e = entries(b.out, count);
    ASSERT_EQ(e.size(), packets.size());
    const uint64_t pctx = fresh_ctx();
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(e[i], decompress_one(pctx, rp, packets[i])) << i;
    // Both roads leave the same registry file behind.
    auto slurp = [](const fs::path& p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string fb = slurp(fs::path(rb) / "00/00/7.json");
    EXPECT_FALSE(fb.empty());
    EXPECT_EQ(fb, slurp(fs::path(rp) / "00/00/7.json"));
    // A fresh context loads the templates from the file and decodes a heartbeat.
    const std::string hb = *qv::packet_write(127, 7, 24, "AYvP5WgA", "");
    const Call again = big_call(qv_pipeline_receive_batch_v1, receive_request(fresh_ctx(), rb, {hb}));
    const auto ea = entries(again.out, count);
    ASSERT_EQ(ea.size(), 1u);
    EXPECT_NE(ea[0].find("\"s1_id\":\"pressure\""), std::string::npos) << ea[0];
    fs::remove_all(base);
}

TEST(ReceiveBatch, RequestShapes) {
    const std::string full = *qv::packet_write(63, 7, 24, "AYvP5WgA", "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|");
    const std::string hb = *qv::packet_write(127, 7, 24, "AYvP5WgB", "");
    const std::string base = receive_request(fresh_ctx(), "", {});

    // Shorter than the header, the root past the end, or an unknown flag: 0.
    for (size_t n = 1; n < 20; ++n) EXPECT_EQ(big_call(qv_pipeline_receive_batch_v1, base.substr(0, n)).r, 0) << n;
    std::string r5 = base;
    r5[19] = 5;
    r5 += "abcd";
    EXPECT_EQ(big_call(qv_pipeline_receive_batch_v1, r5).r, 0);
    const size_t contexts = qv::context_cache_size();
    for (uint32_t flags : {2u, 4u, 0x80000000u, 3u})
        EXPECT_EQ(big_call(qv_pipeline_receive_batch_v1, receive_request(fresh_ctx(), flags, "", {full}, 1)).r, 0) << flags;
    EXPECT_EQ(qv::context_cache_size(), contexts);  // refused before any context is made

    // Count 0: the count alone.
    const Call empty = big_call(qv_pipeline_receive_batch_v1, base);
    EXPECT_EQ(empty.r, 4);
    EXPECT_EQ(empty.out, std::string(4, '\0'));

    // Flag bit 0 is the fact check: a full packet passes it, a heartbeat
    // written without it is refused with it and delivered without it, each as
    // the decompress road answers with and without "fact_check".
    const uint64_t c1 = fresh_ctx(), c2 = fresh_ctx();
    uint32_t n1 = 0, n2 = 0;
    const auto checked = entries(big_call(qv_pipeline_receive_batch_v1, receive_request(c1, 1, "", {full, hb}, 2)).out, n1);
    const auto plain = entries(big_call(qv_pipeline_receive_batch_v1, receive_request(c2, 0, "", {full, hb}, 2)).out, n2);
    ASSERT_EQ(checked.size(), 2u);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(checked[0], plain[0]);
    EXPECT_NE(checked[1].find("\"error\":\"fact_check_failed\""), std::string::npos) << checked[1];
    EXPECT_EQ(plain[1].find("\"error\""), std::string::npos) << plain[1];

    // Truncated: count 3, one whole packet, then a length that runs past the end.
    std::string t = receive_request(fresh_ctx(), 0, "", {full}, 3);
    qv::put_u32(t, static_cast<uint32_t>(hb.size()));
    t += hb.substr(0, 5);
    uint32_t count = 0;
    auto te = entries(big_call(qv_pipeline_receive_batch_v1, t).out, count);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(te.size(), 2u);
    EXPECT_EQ(te[0].substr(0, 20), "{\"__packet_meta__\":{");
    EXPECT_TRUE(te[1].empty());
    // Count 2 with only 3 length bytes after the first: the same shape.
    std::string t3 = receive_request(fresh_ctx(), 0, "", {full}, 2) + std::string(3, '\0');
    te = entries(big_call(qv_pipeline_receive_batch_v1, t3).out, count);
    ASSERT_EQ(te.size(), 2u);
    EXPECT_TRUE(te[1].empty());

    // Bytes after the last counted packet are ignored.
    const uint64_t c3 = fresh_ctx(), c4 = fresh_ctx();
    EXPECT_EQ(big_call(qv_pipeline_receive_batch_v1, receive_request(c3, "", {full, hb}) + "trailing").out,
              big_call(qv_pipeline_receive_batch_v1, receive_request(c4, "", {full, hb})).out);

    // A root that is not UTF-8 is ignored: no file, the same answers.
    const uint64_t c5 = fresh_ctx(), c6 = fresh_ctx();
    EXPECT_EQ(big_call(qv_pipeline_receive_batch_v1, receive_request(c5, "\xff\xfe", {full, hb})).out,
              big_call(qv_pipeline_receive_batch_v1, receive_request(c6, "", {full, hb})).out);
    EXPECT_FALSE(std::filesystem::exists("\xff\xfe"));

    // Only refusals before the checksum: no context is made, as per packet.
    const size_t before = qv::context_cache_size();
    EXPECT_GT(big_call(qv_pipeline_receive_batch_v1, receive_request(fresh_ctx(), "", {"", full.substr(0, 8)})).r, 0);
    EXPECT_EQ(qv::context_cache_size(), before);
}

// The old builder: the decoded fact object as a member list, sorted when written.
std::string object_builder_answer(std::string_view text, const qv::PacketHeader& h) {
    qv::JsonObject answer;
    qv::fact_text_to_object(text, answer);
    answer.set_object("__packet_meta__", qv::packet_meta(h, true));
    std::string out;
    answer.write(out);
    return out;
}

TEST(FactAnswer, WritesWhatTheObjectBuilderWrites) {
    qv::PacketHeader h;
    const std::string p = *qv::packet_write(171, 4294967295u, 255, "____AAAA", "");
    ASSERT_EQ(qv::parse_header(p, h), qv::HeaderStatus::kOk);
    std::vector<std::string> texts = {
        "", "dev", "dev.ok", "dev.ok.AYvP5WgA", "dev.ok.AYvP5WgA|", "dev.ok.AYvP5WgA.x.y|", "dev.ok.AYvP5Wg|",
        "dev.ok.!!!|", ".|", "a\"b\\c.\x01\x1f.AYvP5WgA|",
        "dev.ok.AYvP5WgA|t1>OK.Cel:w7e|", "d.s.AAAAAAAA|t1>OK.Cel:x:w7e|t2>OKCel:-w7e|t3>:|t4>a.b:-|t5>a:1.5|",
        "d.s.AAAAAAAA|noreading|x:y|>|>:|&|&u4pru|#|#aHR0cA|#!!|&second|@",
        "d.s.AAAAAAAA|r>a.u:1|@YWJj", "d.s.AAAAAAAA|r>a.u:1|@YWJj|", "d.s.AAAAAAAA|@YWJj@ignored", "d.s.AAAAAAAA|@!!",
        "d.s.AAAAAAAA|@_w", "d.s.AAAAAAAA|#_w|", "d.s.AAAAAAAA|r>a.u:zzzzzzzzzzzzz|r>b.u:-AzL8n0Y58m7|",
        "d.s.AAAAAAAA||||r>a.u:1||", "d.s\xc3\xa9.AAAAAAAA|r\xc3\xa9>\xc3\xa9.\xe2\x82\xac:1|",
    };
    // Readings counts around the points where key order and number order part (9/10, 19/20, 99/100).
    for (int n : {8, 9, 10, 11, 19, 20, 21, 99, 100, 101, 250}) {
        std::string t = "d.s.AAAAAAAA|";
        for (int i = 0; i < n; ++i) t += "r" + std::to_string(i) + ">s.u:" + std::to_string(i) + "|";
        if (n % 2) t += "&geo|#aHR0cA|";
        texts.push_back(t);
    }
    for (const std::string& t : weather_texts(100000)) texts.push_back(t.substr(2));
    std::mt19937 rng(11);
    const std::string alphabet = "ab.|>:&#@-0zZ_\x01\"";
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        const size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& t : texts) EXPECT_EQ(qv::fact_answer(t, h), object_builder_answer(t, h)) << t;
    EXPECT_GT(texts.size(), 8000u);
}

// A reading value written from its scaled integer must be exactly the text the
// double v / 10000.0 gives through the shortest round-trip formatting, on both
// sides of the cut-over to that formatting and at the extremes.
TEST(ReadingValueText, SameAsShortestDoubleText) {
    const auto reference = [](int64_t v) {
        char b[64];
        const double d = static_cast<double>(v) / 10000.0;
        auto res = std::to_chars(b, b + 62, d, std::chars_format::fixed);
        std::string t(b, res.ptr);
        if (t.find('.') == std::string::npos) t += ".0";
        return t;
    };
    const auto written = [](int64_t v) {
        char b[64];
        return std::string(b, qv::put_reading_value(b, v));
    };
    std::vector<int64_t> values = {0, 1, -1, 5, -5, 10, 100, 1000, 9999, 10000, 10001, -10000, 12345, 120000,
                                   1230, -1230, 99999999999999, -99999999999999, 100000000000000,
                                   -100000000000000, 123456789012345678, INT64_MAX, INT64_MIN, INT64_MIN + 1};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const int shift = static_cast<int>(rng() % 63);
        int64_t v = static_cast<int64_t>(rng() >> shift);
        if (rng() % 2) v = -v;
        values.push_back(v);
    }
    for (int64_t v = 99999999990000; v < 100000000000000; v += 37) values.push_back(v);
    for (int64_t p = 1; p < 100000000000000; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, p * 9 + 9999}) values.push_back(v), values.push_back(-v);
    for (int64_t v : values) ASSERT_EQ(written(v), reference(v)) << v;
}

}  // namespace
