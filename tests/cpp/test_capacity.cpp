// Facts that once got no packet: sources with more templates than the wire's
// one-byte id can name, wide facts, long changed values, facts without
// readings; and a receiver whose ids are rebound again and again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "common/json_text.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "quandralveth_dicore.h"
#include "support/call.hpp"
#include "support/json_quote.hpp"
#include "test_blobs.hpp"
#include "test_util.hpp"

namespace {

using qv_test::Call;
using qv_test::call;

// Batch answers run past the default buffer.
Call big_call(qv_test::IoFn fn, std::string_view in) { return call(fn, in, 1 << 20); }
using qv_test::json_str;


std::string root_member(const std::string& root) {
    return root.empty() ? std::string() : ",\"registry_root\":" + json_str(root);
}

Call run(uint64_t ctx, std::string_view raw, const std::string& root = "") {
    return call(qv_fusion_run_json_v1,
                "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_str(raw) + root_member(root) + "}");
}

Call receive(uint64_t ctx, std::string_view packet, const std::string& root = "") {
    return call(qv_fusion_decompress_json_v1, "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                                                  qv::base64_std_encode(packet) + "\"" + root_member(root) + "}");
}

uint64_t fresh_ctx() {
    static uint64_t next = 9'000'000;
    return ++next;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-capacity-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Template ids named in a registry file, checked to be at most one per id.
std::vector<uint32_t> file_ids(const std::string& path) {
    auto disk = qv::parse_registry_file(read_file(path));
    EXPECT_TRUE(disk.has_value()) << path;
    std::vector<uint32_t> ids;
    if (!disk) return ids;
    for (const auto& [name, t] : disk->templates) ids.push_back(static_cast<uint32_t>(std::stoul(name)));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    return ids;
}

size_t template_count(uint64_t ctx, uint32_t aid) {
    auto c = qv::context_lookup(ctx);
    std::lock_guard lock(c->mu);
    auto it = c->registries.find(aid);
    if (it == c->registries.end()) return 0;
    const auto& r = it->second;
    EXPECT_LE(r.sig_to_tid.size(), r.tid_to_sig.size());
    EXPECT_LE(r.last_vals.size(), r.tid_to_sig.size());
    return r.tid_to_sig.size();
}

uint8_t tid_of(const std::string& packet) { return static_cast<uint8_t>(packet[6]); }

// A receiver that has seen every packet in order rebuilds exactly the fact
// the sender was given.
void expect_decoded(uint64_t receiver, const std::string& packet, std::string_view text, const std::string& what) {
    const Call got = receive(receiver, packet);
    ASSERT_GT(got.r, 0) << what;
    ASSERT_EQ(got.out, qv::test::object_text(text, packet)) << what;
}

// --- Many templates on one source --------------------------------------------

// The i-th fact's text: a new template per fact (its state is a counter), and
// in between, repeats of recent and of long recycled templates with a changed
// value, so heartbeats, differentials and re-learnt templates all occur.
struct Plan {
    std::vector<std::pair<int, int>> facts;  // (template, value)
};

Plan plan(int templates) {
    Plan p;
    for (int i = 0; i < templates; ++i) {
        p.facts.emplace_back(i, 0);
        if (i >= 5 && i % 3 == 0) p.facts.emplace_back(i - 5, i);      // recent: differential
        if (i >= 5 && i % 7 == 0) p.facts.emplace_back(i - 5, i);      // same again: heartbeat
        if (i >= 400 && i % 50 == 0) p.facts.emplace_back(i - 400, 1);  // long gone: full again
    }
    return p;
}

std::string state_text(int t) { return "n" + std::to_string(t); }

enum class Road { kRun, kBatch };

uint64_t compressor4() {
    static uint64_t h = [] {
        const std::string cfg = qv_test::config_blob(4, 0);
        return qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    }();
    return h;
}

std::string compress(const std::string& fact) {
    return call(
               [](const uint8_t* in, size_t n, uint8_t* out, size_t cap) noexcept {
                   return qv_compress_fact_v1(compressor4(), in, n, out, cap);
               },
               fact)
        .out;
}

std::string batch_request(uint64_t ctx, const std::string& root, const std::vector<std::string>& facts,
                          uint32_t aid) {
    std::string r;
    qv::put_u64(r, compressor4());
    qv::put_u64(r, ctx);
    qv::put_u32(r, static_cast<uint32_t>(facts.size()));
    qv::put_u32(r, static_cast<uint32_t>(root.size()));
    r += root;
    for (const auto& f : facts) {
        qv::put_u32(r, aid);
        qv::put_u8(r, 0);
        qv::put_u32(r, static_cast<uint32_t>(f.size()));
        r += f;
    }
    return r;
}

std::vector<std::string> batch_entries(const std::string& answer) {
    std::vector<std::string> out;
    qv::ByteReader r(answer);
    uint32_t count = 0, n = 0;
    r.u32(count);
    std::string_view p;
    while (r.u32(n) && r.bytes(n, p)) out.emplace_back(p);
    return out;
}

std::string fact_blob(int t, int value) {
    qv_test::FactIn f;
    f.s = state_text(t);
    f.ts = 1700000000000.0 + t;
    f.readings = {{"t1", "ok", static_cast<double>(value), "Cel"}};
    return qv_test::fact_blob(f);
}

struct Sent {
    std::string packet, text;  // text: the fact text without its source prefix
};

// Sends the plan's facts from `from` to `to` through one road, one sender
// context per half when `restart` (the second loads the first one's file).
std::vector<Sent> send_plan(Road road, const Plan& p, size_t from, size_t to, uint64_t ctx, const std::string& root,
                            uint32_t aid) {
    std::vector<Sent> out;
    if (road == Road::kRun) {
        for (size_t i = from; i < to; ++i) {
            auto [t, v] = p.facts[i];
            const std::string text = "dev." + state_text(t) + ".AYvP5WgA|t1>OK.Cel:" + std::to_string(v) + "|";
            const Call c = run(ctx, std::to_string(aid) + ";" + text, root);
            EXPECT_GT(c.r, 0) << "fact " << i;
            out.push_back({c.out, text});
        }
        return out;
    }
    // Batches of up to 100 items.
    for (size_t start = from; start < to; start += 100) {
        const size_t end = std::min(to, start + 100);
        std::vector<std::string> facts, texts;
        for (size_t i = start; i < end; ++i) {
            facts.push_back(fact_blob(p.facts[i].first, p.facts[i].second));
            texts.push_back(compress(facts.back()));
        }
        const Call c = big_call(qv_pipeline_batch_v1, batch_request(ctx, root, facts, aid));
        EXPECT_GT(c.r, 0);
        const auto e = batch_entries(c.out);
        EXPECT_EQ(e.size(), facts.size());
        for (size_t k = 0; k < e.size(); ++k) {
            EXPECT_FALSE(e[k].empty()) << "fact " << start + k;
            out.push_back({e[k], texts[k]});
        }
    }
    return out;
}

struct CapacityCase {
    int templates;
    Road road;
    bool restart;
    bool with_root;
};

class ManyTemplates : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ManyTemplates, EveryFactTravelsAndAFreshReceiverDecodesIt) {
    const CapacityCase c = GetParam();
    TempDir dir;
    const std::string root = c.with_root ? dir.path() : "";
    const uint32_t aid = 3;
    const Plan p = plan(c.templates);
    const uint64_t receiver = fresh_ctx();
    uint64_t sender = fresh_ctx();
    const size_t half = c.restart ? p.facts.size() / 2 : p.facts.size();

    std::vector<Sent> sent = send_plan(c.road, p, 0, half, sender, root, aid);
    if (c.restart) {
        sender = fresh_ctx();  // a new process: only the registry file carries over
        auto more = send_plan(c.road, p, half, p.facts.size(), sender, root, aid);
        sent.insert(sent.end(), more.begin(), more.end());
    }
    ASSERT_EQ(sent.size(), p.facts.size());

    size_t kinds[256] = {};
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_GE(sent[i].packet.size(), 16u) << "fact " << i;
        const uint8_t tid = tid_of(sent[i].packet);
        ASSERT_GE(tid, 24) << "fact " << i;
        ++kinds[static_cast<uint8_t>(sent[i].packet[0])];
        expect_decoded(receiver, sent[i].packet, sent[i].text, "fact " + std::to_string(i));
    }
    EXPECT_EQ(kinds[63] + kinds[127] + kinds[170], sent.size());
    EXPECT_GT(kinds[127], 0u);
    EXPECT_GT(kinds[170], 0u);

    const size_t wire_ids = 232;  // 24 to 255
    const size_t expected = std::min<size_t>(c.templates, wire_ids);
    EXPECT_EQ(template_count(sender, aid), expected);
    EXPECT_EQ(template_count(receiver, aid), expected);
    if (c.with_root) {
        const std::string file = qv::registry_path(root, aid);
        const auto ids = file_ids(file);
        EXPECT_EQ(ids.size(), expected);
        EXPECT_LE(ids.back(), 255u);
        // Bounded: each of at most 232 entries holds one short signature and one value.
        EXPECT_LT(std::filesystem::file_size(file), wire_ids * 250);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capacity, ManyTemplates,
    ::testing::Values(CapacityCase{232, Road::kRun, false, true}, CapacityCase{233, Road::kRun, false, true},
                      CapacityCase{233, Road::kRun, true, true}, CapacityCase{2000, Road::kRun, true, true},
                      CapacityCase{2000, Road::kRun, false, false}, CapacityCase{232, Road::kBatch, false, true},
                      CapacityCase{233, Road::kBatch, true, true}, CapacityCase{2000, Road::kBatch, true, true},
                      CapacityCase{2000, Road::kBatch, false, false}),
    [](const ::testing::TestParamInfo<CapacityCase>& i) {
        return std::to_string(i.param.templates) + (i.param.road == Road::kRun ? "_run" : "_batch") +
               (i.param.restart ? "_restart" : "") + (i.param.with_root ? "_root" : "_memory");
    });

// Right at the wire's last id the next template takes the least recently sent
// one's id, and the old signature is a new template when it comes back.
TEST(ManyTemplates, TheLeastRecentlySentIdIsTakenOver) {
    const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    auto text = [](int t) { return "dev.s" + std::to_string(t) + ".AYvP5WgA|t1>OK.Cel:1|"; };
    auto send = [&](int t) {
        const Call c = run(sender, "4;" + text(t));
        EXPECT_GT(c.r, 0);
        expect_decoded(receiver, c.out, text(t), "template " + std::to_string(t));
        return c.out;
    };
    for (int t = 0; t < 232; ++t) ASSERT_EQ(tid_of(send(t)), 24 + t);
    ASSERT_EQ(uint8_t(send(0)[0]), 127);  // id 24 is now the most recently sent; 25 the least
    const std::string p = send(232);
    EXPECT_EQ(uint8_t(p[0]), 63);
    EXPECT_EQ(tid_of(p), 25);
    const std::string back = send(1);  // forgotten: full again, under the next least recent id
    EXPECT_EQ(uint8_t(back[0]), 63);
    EXPECT_EQ(tid_of(back), 26);
}

// --- Facts a differential packet cannot carry ---------------------------------

std::string wide_text(int readings, const std::vector<std::pair<int, std::string>>& changes) {
    std::vector<std::string> values(readings, "1");
    for (const auto& [r, v] : changes) values[r] = v;
    std::string t = "dev.ok.AYvP5WgA|";
    for (int r = 0; r < readings; ++r) {
        t += 't';
        t += std::to_string(r + 1);
        t += ">OK.Cel:";
        t += values[r];
        t += '|';
    }
    return t;
}

TEST(WideFacts, ChangesBeyondIndex128TravelWhole) {
    struct Step {
        std::vector<std::pair<int, std::string>> changes;  // reading index -> value text
        int cmd_64, cmd_65, cmd_100;                       // expected command per width
    };
    // Reading r holds values 2r (state and unit) and 2r + 1 (value).
    const Step steps[] = {
        {{}, 63, 63, 63},                    // first: full
        {{}, 127, 127, 127},                 // unchanged: heartbeat
        {{{63, "2"}}, 170, 63, 63},          // value index 127: differential up to 128 values
        {{{63, "2"}, {0, "3"}}, 170, 63, 63},  // value index 1 as well
        {{{63, "2"}, {0, "3"}}, 127, 127, 127},
        {{{63, "2"}, {0, "3"}, {10, "x"}}, 170, 63, 63},
    };
    for (int readings : {64, 65, 100}) {
        SCOPED_TRACE(readings);
        const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
        // A change at the last reading lies at value index 2 * readings - 1 >= 128 from 65 readings on.
        std::vector<std::pair<int, std::string>> last = {{readings - 1, "9"}};
        std::vector<std::string> texts;
        for (const auto& s : steps) texts.push_back(wide_text(readings, s.changes));
        texts.push_back(wide_text(readings, last));
        for (size_t i = 0; i < texts.size(); ++i) {
            const Call c = run(sender, "8;" + texts[i]);
            ASSERT_GT(c.r, 0) << "step " << i;
            const Step* st = i < std::size(steps) ? &steps[i] : nullptr;
            const int want = !st ? (readings == 64 ? 170 : 63)
                             : readings == 64 ? st->cmd_64
                             : readings == 65 ? st->cmd_65
                                              : st->cmd_100;
            EXPECT_EQ(uint8_t(c.out[0]), want) << "step " << i;
            expect_decoded(receiver, c.out, texts[i], "step " + std::to_string(i));
        }
    }
}

TEST(WideFacts, BatchRoadSendsWideChangesWhole) {
    const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    std::vector<std::string> facts, texts;
    for (double last : {1.0, 1.0, 2.0, 2.0}) {
        qv_test::FactIn f;
        for (int r = 0; r < 65; ++r) {
            qv_test::ReadingIn reading{"t", "ok", r == 64 ? last : 1.0, "Cel"};
            reading.id += std::to_string(r);
            f.readings.push_back(reading);
        }
        facts.push_back(qv_test::fact_blob(f));
        texts.push_back(compress(facts.back()));
    }
    const auto e = batch_entries(big_call(qv_pipeline_batch_v1, batch_request(sender, "", facts, 8)).out);
    ASSERT_EQ(e.size(), 4u);
    const int want[] = {63, 127, 63, 127};
    for (size_t i = 0; i < e.size(); ++i) {
        ASSERT_FALSE(e[i].empty()) << i;
        EXPECT_EQ(uint8_t(e[i][0]), want[i]) << i;
        expect_decoded(receiver, e[i], texts[i], "item " + std::to_string(i));
    }
}

TEST(WideFacts, ChangedValuesOf255And256Bytes) {
    // The reading's state and unit form one value: "S...S.Cel".
    auto text = [](size_t value_len) {
        return "dev.ok.AYvP5WgA|t1>OK.Cel:1|t2>" + std::string(value_len - 4, 'S') + ".Cel:1|";
    };
    for (size_t len : {255, 256}) {
        SCOPED_TRACE(len);
        const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
        const std::string first = "dev.ok.AYvP5WgA|t1>OK.Cel:1|t2>OK.Cel:1|";
        for (const std::string& t : {first, text(len), text(len), first}) {
            const Call c = run(sender, "8;" + t);
            ASSERT_GT(c.r, 0);
            expect_decoded(receiver, c.out, t, t.substr(0, 40));
        }
        // The long value's own packet: differential up to 255 bytes, full beyond.
        const uint64_t s2 = fresh_ctx();
        run(s2, "8;" + first);
        const Call c = run(s2, "8;" + text(len));
        EXPECT_EQ(uint8_t(c.out[0]), len == 255 ? 170 : 63);
    }
}

// --- Facts without readings ----------------------------------------------------

TEST(NoReadings, FirstFactTravelsWholeAndAFreshReceiverDecodesIt) {
    const std::string msg = qv::base64url_encode("door opened by card 17");
    const std::string text = "door.open.AYvP5WgA|@" + msg;
    TempDir dir;
    const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    const Call first = run(sender, "9;" + text, dir.path());
    ASSERT_GT(first.r, 0);
    EXPECT_EQ(uint8_t(first.out[0]), 63);
    const Call got = receive(receiver, first.out);
    ASSERT_GT(got.r, 0);
    EXPECT_EQ(got.out, qv::test::object_text(text, first.out));
    EXPECT_NE(got.out.find("\"msg\":\"door opened by card 17\""), std::string::npos);
    // The same fact again is a heartbeat the receiver now decodes.
    const Call again = run(sender, "9;" + text, dir.path());
    ASSERT_GT(again.r, 0);
    EXPECT_EQ(uint8_t(again.out[0]), 127);
    expect_decoded(receiver, again.out, text, "heartbeat");

    // Through the batch road too.
    qv_test::FactIn f;
    f.id = "door";
    f.s = "closed";
    f.msg = "by card 18";
    const std::string blob = qv_test::fact_blob(f);
    const auto e = batch_entries(big_call(qv_pipeline_batch_v1, batch_request(fresh_ctx(), "", {blob}, 9)).out);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_FALSE(e[0].empty());
    EXPECT_EQ(uint8_t(e[0][0]), 63);
    expect_decoded(fresh_ctx(), e[0], compress(blob), "batch");
}

// --- A call without a packet ----------------------------------------------------

TEST(NoPacketNoTrace, BadTimeTextLearnsAndSavesNothing) {
    TempDir dir;
    const uint64_t ctx = fresh_ctx();
    const size_t contexts = qv::context_cache_size();
    for (const char* raw : {"3;d.s.AAAAAAA|r>a:1|", "3;d.s.AAAA=AAA|r>a:1|", "3;d.s.|r>a:1|"}) {
        EXPECT_EQ(run(ctx, raw, dir.path()).r, 0) << raw;
    }
    EXPECT_EQ(qv::context_cache_size(), contexts);
    EXPECT_FALSE(std::filesystem::exists(qv::registry_path(dir.path(), 3)));
    // The signature was not learnt: with a usable time it is new, under the first id.
    const Call c = run(ctx, "3;d.s.AAAAAAAA|r>a:1|", dir.path());
    ASSERT_GT(c.r, 0);
    EXPECT_EQ(uint8_t(c.out[0]), 63);
    EXPECT_EQ(tid_of(c.out), 24);
}

// --- The receiver's memory ------------------------------------------------------

TEST(ReceiverMemory, FlatUnderRebindingFullPackets) {
    const uint64_t receiver = fresh_ctx();
    for (int i = 0; i < 10000; ++i) {
        const std::string text = "7;dev.s" + std::to_string(i) + ".AYvP5WgA|t1>OK.Cel:1|";
        const auto packet = qv::packet_write(63, 7, 24 + i % 4, "AYvP5WgA", text);
        ASSERT_TRUE(packet.has_value());
        ASSERT_GT(receive(receiver, *packet).r, 0);
        if (i % 1000 == 999) {
            auto c = qv::context_lookup(receiver);
            std::lock_guard lock(c->mu);
            const auto& r = c->registries.at(7);
            ASSERT_EQ(r.tid_to_sig.size(), 4u);
            ASSERT_EQ(r.sig_to_tid.size(), 4u) << "after " << i + 1 << " packets";
            ASSERT_EQ(r.last_vals.size(), 4u);
        }
    }
    // The latest bindings decode.
    const auto hb = qv::packet_write(127, 7, 24 + 9999 % 4, "AYvP5WgA", "");
    expect_decoded(receiver, *hb, "dev.s9999.AYvP5WgA|t1>OK.Cel:1|", "heartbeat");
}

}  // namespace
