// The fusion-state exports: blob parsing, seeding, two states talking end to
// end, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fusion/fusion_frame.hpp"
#include "quandralveth_dicore.h"
#include "test_fusion_blobs.hpp"

namespace {

using qv::Values;
using qv::test::apply_blob;
using qv::test::bytes;
using qv::test::frame;
using qv::test::receive_blob;
using qv::test::seed_blob;

// Gives the unsigned byte pointer that the C exports take, over a string's data.
const uint8_t* in(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Holds one export call's return code and its written bytes. In these tests, positive means bytes
// written, negative means the size needed, and 0 means refusal.
struct Result {
    int32_t r;
    std::string out;  // the bytes written, when r > 0
    bool operator==(const Result&) const = default;
};
void PrintTo(const Result& x, std::ostream* os) { *os << x.r << " " << testing::PrintToString(x.out); }

// Builds the expected success result, where the return code equals the byte count.
Result ok(const std::string& bytes) { return {static_cast<int32_t>(bytes.size()), bytes}; }
const Result kFail{0, ""};

template <class Fn>
Result call(Fn fn, uint64_t h, const std::string& blob, size_t cap) {
    // The buffer is pre-filled with 0xA5 so that any write made on refusal or on a too-small
    // buffer is caught by the check below.
    std::string buf(cap, '\xA5');
    const int32_t r = fn(h, in(blob), blob.size(), reinterpret_cast<uint8_t*>(buf.data()), cap);
    if (r <= 0) {
        EXPECT_EQ(buf, std::string(cap, '\xA5')) << "nothing may be written";
    }
    // Only the first r bytes are the output.
    return {r, r > 0 ? buf.substr(0, r) : ""};
}
Result fs_apply(uint64_t h, const std::string& blob, size_t cap = 4096) {
    return call(qv_fusion_state_apply_v1, h, blob, cap);
}
Result fs_receive(uint64_t h, const std::string& blob, size_t cap = 4096) {
    return call(qv_fusion_state_receive_apply_v1, h, blob, cap);
}
// Returns 1 when the seed is accepted and 0 when it is refused, as the tests below expect.
int32_t fs_seed(uint64_t h, const std::string& blob) { return qv_fusion_state_seed_v1(h, in(blob), blob.size()); }

// Owns one handle from create and frees it on destruction. Copying is deleted so the handle is
// freed only once. The implicit conversion lets a State be passed wherever the exports take a
// handle.
class State {
public:
    State() : h_(qv_fusion_state_create_v1()) {}
    ~State() { qv_fusion_state_free_v1(h_); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    operator uint64_t() const { return h_; }

private:
    uint64_t h_;
};

// Receive output shows the rule: "{TS}" becomes the time and each \x01 byte takes the next value
// in order, so values 1 and c give "dev.ok.T|t1>1:c|".
const std::string kSig = "dev.ok.{TS}|t1>\x01:\x01|";

TEST(FusionStateApply, FramesAndTheOutputRule) {
    State s;
    const std::string blob = apply_blob(7, false, kSig, {"1", "c"});
    // Too small or no buffer: the size comes back and the template is learnt all the same.
    EXPECT_EQ(fs_apply(s, blob, 9), (Result{-10, ""}));
    EXPECT_EQ(qv_fusion_state_apply_v1(s, in(blob), blob.size(), nullptr, 100), -10);
    EXPECT_EQ(fs_apply(s, blob, 10), ok(bytes({0x7F, 0, 0, 0, 0x18, 0, 0, 0, 0, 0})));
    State fresh;
    EXPECT_EQ(fs_apply(fresh, blob, 10), ok(bytes({0x3F, 0, 0, 0, 0x18, 0x07, 0, 0, 0, 0})));
    // Only value 2 changed, so a differential (170) goes out. Its payload {2,1,'x'} reads as value
    // number 2, one byte long, 'x', matching the receive case {1,2,'2','5'} below, which sets
    // value 1 to "25".
    EXPECT_EQ(fs_apply(fresh, apply_blob(7, false, kSig, {"1", "x"})), ok(frame(170, 24, 2, bytes({2, 1, 'x'}))));
    // A forced frame whose values match the stored ones carries flags 4. The forced frame below,
    // whose values changed, carries 6.
    EXPECT_EQ(fs_apply(fresh, apply_blob(7, true, kSig, {"1", "x"})), ok(frame(63, 24, 4)));
    // Any non-zero byte forces.
    std::string forced = apply_blob(7, false, kSig, {"1", "y"});
    // Byte 4 of an apply blob is the force byte, following the four-byte aid.
    forced[4] = '\x80';
    EXPECT_EQ(fs_apply(fresh, forced), ok(frame(63, 24, 6)));
    // A change that cannot travel differentially gives the full frame, values stored.
    EXPECT_EQ(fs_apply(fresh, apply_blob(7, false, kSig, {"1", std::string(256, 'z')})), ok(frame(63, 24, 6)));
    EXPECT_EQ(fs_apply(fresh, apply_blob(7, false, kSig, {"1", std::string(256, 'z')})), ok(frame(127, 24, 0)));
}

TEST(FusionStateApply, ArgumentsAndHandles) {
    State s;
    const std::string blob = apply_blob(7, false, kSig, {"1", "c"});
    const std::string rblob = receive_blob(7, 127, 24, "T", "");
    const std::string sblob = seed_blob(7, {});
    uint8_t out[64];
    const uint64_t freed = qv_fusion_state_create_v1();
    ASSERT_EQ(qv_fusion_state_free_v1(freed), 1);
    // Handle 0, a handle already freed, and 1 are each refused with 0 by all three calls. The
    // first free of a live handle returns 1.
    for (uint64_t h : {uint64_t{0}, freed, uint64_t{1}}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(qv_fusion_state_apply_v1(h, in(blob), blob.size(), out, sizeof out), 0);
        EXPECT_EQ(qv_fusion_state_receive_apply_v1(h, in(rblob), rblob.size(), out, sizeof out), 0);
        EXPECT_EQ(qv_fusion_state_seed_v1(h, in(sblob), sblob.size()), 0);
    }
    EXPECT_EQ(qv_fusion_state_apply_v1(s, nullptr, blob.size(), out, sizeof out), 0);
    EXPECT_EQ(qv_fusion_state_apply_v1(s, in(blob), 0, out, sizeof out), 0);
    EXPECT_EQ(qv_fusion_state_receive_apply_v1(s, nullptr, rblob.size(), out, sizeof out), 0);
    EXPECT_EQ(qv_fusion_state_receive_apply_v1(s, in(rblob), 0, out, sizeof out), 0);
    EXPECT_EQ(qv_fusion_state_seed_v1(s, nullptr, sblob.size()), 0);
    EXPECT_EQ(qv_fusion_state_seed_v1(s, in(sblob), 0), 0);
    // None of that touched the state.
    EXPECT_EQ(fs_apply(s, blob), ok(frame(63, 24, 7)));
}

TEST(FusionStateReceive, CommandsAndUnknownTemplates) {
    State s;
    // The ten-byte answer is the full frame for a new template 24 on source 7 with values 1 and c.
    ASSERT_EQ(fs_apply(s, apply_blob(7, false, kSig, {"1", "c"})).r, 10);
    struct Case {
        const char* name;
        std::string blob;
        Result want;
    };
    // The cases run in order on one state. The differential case stores "25", and the final case
    // shows that value rebuilt by a heartbeat. Secure codes 128 and 171 and the full code 63 are
    // refused. An unknown tid or source is refused, as is a body declaring 3 bytes with one
    // present.
    const Case cases[] = {
        {"heartbeat", receive_blob(7, 127, 24, "AYvP5WgA", ""), ok("dev.ok.AYvP5WgA|t1>1:c|")},
        {"differential", receive_blob(7, 170, 24, "T", bytes({1, 2, '2', '5'})), ok("dev.ok.T|t1>25:c|")},
        {"secure heartbeat", receive_blob(7, 128, 24, "T", ""), kFail},
        {"secure differential", receive_blob(7, 171, 24, "T", bytes({1, 1, '3'})), kFail},
        {"full", receive_blob(7, 63, 24, "T", ""), kFail},
        {"unknown template", receive_blob(7, 127, 25, "T", ""), kFail},
        {"unknown source", receive_blob(8, 127, 24, "T", ""), kFail},
        {"body cut short", receive_blob(7, 170, 24, "T", bytes({1, 3, '9'})), kFail},
        {"stored value kept", receive_blob(7, 127, 24, "T", ""), ok("dev.ok.T|t1>25:c|")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs_receive(s, c.blob), c.want);
    }
    // Too small a buffer still applies the body.
    EXPECT_EQ(fs_receive(s, receive_blob(7, 170, 24, "T", bytes({2, 1, 'k'})), 3), (Result{-17, ""}));
    EXPECT_EQ(fs_receive(s, receive_blob(7, 127, 24, "T", "")), ok("dev.ok.T|t1>25:k|"));
}

// Every proper prefix of a valid blob, the blob with one byte more, and
// counts or lengths far beyond the input are refused, leaving no trace.
TEST(FusionStateBlobs, MalformedBlobsAreRefusedWithoutTrace) {
    const std::string sig = "s.{TS}|\x01|\x01|";
    // An apply blob is aid (4), force (1), signature length (4) at offset 5, the signature, value
    // count (4), then each value as length (4) and bytes. That layout gives the offsets computed
    // below.
    const std::string good_apply = apply_blob(7, false, sig, {"1", "22"});
    const std::string good_receive = receive_blob(7, 170, 24, "ts", bytes({2, 1, 'q'}));
    const std::string good_seed = seed_blob(7, {{24, "other.{TS}", {"x"}}, {30, sig, {"a", "b"}}});
    // Overwrites four bytes at the offset with v, big-endian.
    auto with_u32_at = [](std::string b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
        return b;
    };
    const size_t sig_len_at = 5, count_at = 9 + sig.size(), first_val_len_at = count_at + 4;
    const std::vector<std::pair<const char*, std::string>> bad_apply = {
        {"8 bytes", good_apply.substr(0, 8)},
        {"signature length past the end", with_u32_at(good_apply, sig_len_at, 0xFFFFFFFF)},
        {"one value too many declared", with_u32_at(good_apply, count_at, 3)},
        {"huge value count", with_u32_at(good_apply, count_at, 0xFFFFFFFF)},
        {"huge value length", with_u32_at(good_apply, first_val_len_at, 0x7FFFFFFF)},
        {"one value too few declared", with_u32_at(good_apply, count_at, 1)},
        {"extra byte", good_apply + "x"},
    };
    // After aid (4), cmd (1) and tid (4), offset 9 holds the time length. With the two-byte time
    // "ts", offset 15 holds the payload length.
    const std::vector<std::pair<const char*, std::string>> bad_receive = {
        {"huge time length", with_u32_at(good_receive, 9, 0xFFFFFFFF)},
        {"huge payload length", with_u32_at(good_receive, 15, 0xFFFFFFFF)},
        {"payload length one short", with_u32_at(good_receive, 15, 2)},
        {"extra byte", good_receive + "x"},
    };
    // A seed blob is aid at 0, template count at 4, then the first template's tid at 8 and
    // signature length at 12. The ten-byte "other.{TS}" puts that template's value count at 26.
    const std::vector<std::pair<const char*, std::string>> bad_seed = {
        {"huge template count", with_u32_at(good_seed, 4, 0xFFFFFFFF)},
        {"one template too many", with_u32_at(good_seed, 4, 3)},
        {"one template too few", with_u32_at(good_seed, 4, 1)},
        {"huge signature length", with_u32_at(good_seed, 12, 0xFFFFFFFF)},
        {"huge value count", with_u32_at(good_seed, 26, 0xFFFFFFFF)},
        {"values run past the end", good_seed.substr(0, good_seed.size() - 1)},
        {"extra byte", good_seed + "x"},
    };

    State s;
    // The state holds template 24 for `sig` with values 1, 2 before and after.
    ASSERT_EQ(fs_apply(s, apply_blob(7, false, sig, {"1", "2"})), ok(frame(63, 24, 7)));
    // Each proper prefix ends inside some field, and each one must be refused.
    for (size_t n = 1; n < good_apply.size(); ++n)
        EXPECT_EQ(fs_apply(s, good_apply.substr(0, n)), kFail) << "apply prefix " << n;
    for (size_t n = 1; n < good_receive.size(); ++n)
        EXPECT_EQ(fs_receive(s, good_receive.substr(0, n)), kFail) << "receive prefix " << n;
    for (size_t n = 1; n < good_seed.size(); ++n) EXPECT_EQ(fs_seed(s, good_seed.substr(0, n)), 0) << "seed prefix " << n;
    for (const auto& [name, blob] : bad_apply) EXPECT_EQ(fs_apply(s, blob), kFail) << name;
    for (const auto& [name, blob] : bad_receive) EXPECT_EQ(fs_receive(s, blob), kFail) << name;
    for (const auto& [name, blob] : bad_seed) EXPECT_EQ(fs_seed(s, blob), 0) << name;

    // The stored values are still 1 and 2, so none of the refused blobs changed the state.
    EXPECT_EQ(fs_receive(s, receive_blob(7, 127, 24, "T", "")), ok("s.T|1|2|"));
    // good_apply changes value 2 from "2" to "22", which goes out as the differential
    // {2,2,'2','2'}.
    EXPECT_EQ(fs_apply(s, good_apply), ok(frame(170, 24, 2, bytes({2, 2, '2', '2'}))));
    // The receive body {2,1,'q'} sets value 2 to "q" and rebuilds with time "ts".
    EXPECT_EQ(fs_receive(s, good_receive), ok("s.ts|1|q|"));
    EXPECT_EQ(fs_seed(s, good_seed), 1);
    // Template 30 comes from the now-accepted seed, with values a and b.
    EXPECT_EQ(fs_receive(s, receive_blob(7, 127, 30, "T", "")), ok("s.T|a|b|"));
}

TEST(FusionStateSeed, ReplacesTheSourceAndSetsTheCounter) {
    const std::string a = "a.{TS}|\x01|", b = "b.{TS}|\x01|", fresh = "new.{TS}";
    struct Case {
        const char* name;
        std::vector<qv::test::SeedTemplate> templates;
        std::string fresh_frame;  // of a new signature without values after the seed: always full
    };
    // After a seed, the counter is one past the largest seeded id: 31, 41, 6, or 1 for id 0. With
    // no templates it is 1, not 24.
    const Case cases[] = {
        {"no templates", {}, frame(63, 1, 5)},
        {"ids 24 and 30", {{24, a, {"1"}}, {30, b, {"2"}}}, frame(63, 31, 5)},
        {"ids 40 and 30", {{40, a, {"1"}}, {30, b, {"2"}}}, frame(63, 41, 5)},
        {"ids 3 and 5", {{3, a, {"1"}}, {5, b, {"2"}}}, frame(63, 6, 5)},
        {"id 0", {{0, a, {"1"}}}, frame(63, 1, 5)},
        // The stopped counter hands out the seeded id again, whose values then differ.
        {"largest id", {{qv::kMaxTid, a, {"1"}}}, frame(63, qv::kMaxTid, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        // Before the seed, source 7 holds "new.{TS}" at 24 and source 8 holds a at 24.
        ASSERT_EQ(fs_apply(s, apply_blob(7, false, fresh, {})), ok(frame(63, 24, 5)));
        ASSERT_EQ(fs_apply(s, apply_blob(8, false, a, {"9"})), ok(frame(63, 24, 7)));
        ASSERT_EQ(fs_seed(s, seed_blob(7, c.templates)), 1);
        // Source 7 forgot what it had learnt; source 8 did not.
        EXPECT_EQ(fs_apply(s, apply_blob(7, false, fresh, {})), ok(c.fresh_frame));
        EXPECT_EQ(fs_apply(s, apply_blob(8, false, a, {"9"})), ok(frame(127, 24, 0)));
        for (const auto& t : c.templates) {
            if (t.tid == qv::kMaxTid) continue;  // taken over by the signature learnt just above
            // substr(0, 2) keeps "a." or "b.", so "a.{TS}|\x01|" with value 1 rebuilds as
            // "a.T|1|".
            EXPECT_EQ(fs_receive(s, receive_blob(7, 127, t.tid, "T", "")), ok(t.sig.substr(0, 2) + "T|" + t.vals[0] + "|"));
            // A heartbeat here proves that the seed stored the values along with the signature.
            EXPECT_EQ(fs_apply(s, apply_blob(7, false, t.sig, t.vals)), ok(frame(127, t.tid, 0)));
        }
    }
}

TEST(FusionStateSeed, LaterBindingsWin) {
    State s;
    // Id 24 is bound first to x, then to y, and y is then moved to 30. So tid 24 still names y,
    // sig_to_tid has y at 30, and the counter becomes 31.
    ASSERT_EQ(fs_seed(s, seed_blob(7, {{24, "x.{TS}\x01", {"1"}}, {24, "y.{TS}\x01", {"2"}}, {30, "y.{TS}\x01", {"3"}}})), 1);
    EXPECT_EQ(fs_receive(s, receive_blob(7, 127, 24, "T", "")), ok("y.T2"));
    EXPECT_EQ(fs_receive(s, receive_blob(7, 127, 30, "T", "")), ok("y.T3"));
    EXPECT_EQ(fs_apply(s, apply_blob(7, false, "y.{TS}\x01", {"3"})), ok(frame(127, 30, 0)));
    // Id 24 now means "y", so "x" is forgotten: a heartbeat for 24 would rebuild the wrong
    // fact. It is a new template again, under the next id.
    EXPECT_EQ(fs_apply(s, apply_blob(7, false, "x.{TS}\x01", {"2"})), ok(frame(63, 31, 7)));
}

// Sender and receiver states over generated facts: whatever the sender
// decides, the receiver rebuilds exactly the fact the sender decomposed.
TEST(FusionStateEndToEnd, ReceiverRebuildsEveryFact) {
    // The fixed seed makes the 600 facts the same on every run, which the closing check of all
    // five frame kinds relies on.
    std::mt19937 rng(2024);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto random_text = [&](size_t min_len, size_t max_len) {
        static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.~";
        std::string s(min_len + pick(max_len - min_len + 1), ' ');
        for (auto& c : s) c = kChars[pick(sizeof kChars - 1)];
        return s;
    };
    // Shapes: readings of value and unit, up to a 65-reading one of 130 values.
    std::vector<std::string> shapes;
    // Each reading adds two value slots, so the 65-reading shape has 130 values, more than the 128
    // value positions a differential change may use.
    for (int readings : {0, 1, 2, 3, 5, 9, 65}) {
        std::string sig = "dev";
        sig.append(std::to_string(readings)).append(".ok.{TS}|");
        for (int r = 1; r <= readings; ++r) sig.append("t").append(std::to_string(r)).append(">\x01:\x01|");
        shapes.push_back(sig);
    }
    shapes.push_back("geo.{TS}|t1>\x01:\x01|g:u4pru|");
    auto value_count = [](const std::string& sig) { return std::count(sig.begin(), sig.end(), '\x01'); };
    // Mirrors the rebuild rule. The added 3, plus the loop's own step, skips the four characters
    // of "{TS}".
    auto expected_text = [](const std::string& sig, const std::string& ts, const Values& vals) {
        std::string t;
        size_t v = 0;
        for (size_t i = 0; i < sig.size(); ++i) {
            if (sig.compare(i, 4, "{TS}") == 0) {
                t += ts;
                i += 3;
            } else if (sig[i] == '\x01') {
                t += vals[v++];
            } else {
                t += sig[i];
            }
        }
        return t;
    };

    State sender, receiver;
    const uint32_t aids[] = {3, 7, 0xFFFFFFFF};
    struct Known {
        uint32_t tid;
        Values vals;  // what the receiver holds
    };
    // Keyed by source and shape. Holds the id and the values the receiver has for that pair.
    std::map<std::pair<uint32_t, size_t>, Known> known;
    // Predicts ids: each source numbers its new templates from 24, one after another.
    std::map<uint32_t, uint32_t> next_tid;
    std::map<std::string, int> seen;

    for (int fact = 0; fact < 600; ++fact) {
        const uint32_t aid = aids[pick(3)];
        const size_t shape = pick(shapes.size());
        const std::string& sig = shapes[shape];
        const auto key = std::make_pair(aid, shape);
        const auto it = known.find(key);
        // A known pair starts from the receiver's values. Up to two values then change, and 1
        // change in 40 is 256 to 300 bytes long, too long for a differential.
        Values vals = it != known.end() ? it->second.vals : Values(value_count(sig));
        if (it == known.end())
            for (auto& v : vals) v = random_text(0, 10);
        for (size_t c = pick(3); c > 0 && !vals.empty(); --c)
            vals[pick(vals.size())] = pick(40) == 0 ? random_text(256, 300) : random_text(0, 10);
        const bool force = pick(10) == 0;
        const std::string ts = random_text(8, 8);

        const std::string blob = apply_blob(aid, force, sig, vals);
        const Result sent = fs_apply(sender, blob, blob.size() + 26);
        // Every fact has a frame; a change a differential body cannot carry travels whole.
        bool uncarriable = false;
        if (it != known.end())
            for (size_t j = 0; j < vals.size(); ++j)
                if (vals[j] != it->second.vals[j]) uncarriable |= j >= 128 || vals[j].size() > 255;
        ASSERT_GT(sent.r, 0) << "fact " << fact;
        const auto f = qv::fusion_frame_parse(sent.out);
        ASSERT_TRUE(f.has_value());
        const bool is_new = it == known.end();
        const uint32_t tid = is_new ? (next_tid.count(aid) ? next_tid[aid] : 24) : it->second.tid;
        if (is_new) next_tid[aid] = tid + 1;
        ASSERT_EQ(f->tid, tid);
        ASSERT_EQ(f->flags & qv::kNewTemplate, is_new ? 1 : 0);

        Result got;
        if (f->cmd == 63) {
            ASSERT_TRUE(f->flags & qv::kFullBody);
            // A full packet carries the whole fact: the receiver learns it as sent.
            const Result learnt = fs_apply(receiver, apply_blob(aid, true, sig, vals));
            ASSERT_EQ(learnt.r, 10);
            ASSERT_EQ(learnt.out.substr(0, 5), sent.out.substr(0, 5));
            got = fs_receive(receiver, receive_blob(aid, 127, tid, ts, ""));
            // Full frames are sorted by cause: a new template or forced fact, an uncarriable
            // change, or a shape wider than 128 values.
            ++seen[uncarriable && !is_new && !force ? "full (uncarriable)"
                   : vals.size() > 128 && !is_new && !force ? "full (wide)" : "full"];
        } else {
            ASSERT_TRUE(f->cmd == 127 || f->cmd == 170) << int(f->cmd);
            ASSERT_FALSE(is_new);  // a new template always travels whole
            ASSERT_FALSE(uncarriable);
            // Heartbeats and differentials are forwarded as sent, payload included.
            got = fs_receive(receiver, receive_blob(aid, f->cmd, f->tid, ts, f->payload));
            ++seen[f->cmd == 127 ? "heartbeat" : "differential"];
        }
        ASSERT_EQ(got, ok(expected_text(sig, ts, vals))) << "fact " << fact;
        known[key] = {tid, std::move(vals)};
    }
    // All five kinds must occur, or the run did not exercise every path.
    for (const char* kind : {"full", "full (wide)", "full (uncarriable)", "heartbeat", "differential"})
        EXPECT_GT(seen[kind], 0) << kind;
}

// Several threads on one state, others on their own states, while another
// thread frees a state that workers are using.
TEST(FusionStateConcurrency, SharedPrivateAndFreedStates) {
    // Workers use aids 100 to 103, so on the shared state each sees the same per-source sequence
    // as on its private state. They wait on go so that all start together.
    constexpr int kWorkers = 4, kRounds = 1500;
    State shared;
    const uint64_t doomed = qv_fusion_state_create_v1();
    std::atomic<int> new_templates{0};
    std::atomic<bool> go{false};
    std::vector<std::string> errors(kWorkers);
    std::vector<std::thread> threads;

    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            State own;
            const uint32_t aid = 100 + w;
            bool doomed_gone = false;
            while (!go) std::this_thread::yield();
            auto fail = [&](const std::string& what, int round) {
                // Only the first failure per worker is kept. Each worker writes only its own slot,
                // so no lock is needed.
                if (errors[w].empty()) errors[w] = what + " at round " + std::to_string(round);
            };
            for (int i = 0; i < kRounds; ++i) {
                // Value 2 alternates between a and b, so after round 0 every apply is a one-value
                // differential.
                const std::string v = std::string(1, static_cast<char>('a' + i % 2));
                const std::string blob = apply_blob(aid, false, kSig, {"1", v});
                const std::string want = i == 0 ? frame(63, 24, 7) : frame(170, 24, 2, bytes({2, 1, v[0]}));
                // Same source sequence on the shared state (own aid) and on the private state.
                if (fs_apply(shared, blob) != ok(want)) fail("shared apply", i);
                if (fs_apply(own, blob) != ok(want)) fail("own apply", i);
                if (fs_receive(shared, receive_blob(aid, 127, 24, "T", "")) != ok("dev.ok.T|t1>1:" + v + "|"))
                    fail("shared receive", i);
                // All workers on one source of the shared state: one of them learns it.
                const Result r = fs_apply(shared, apply_blob(1, false, "common.{TS}", {}));
                if (r == ok(frame(63, 24, 5))) ++new_templates;
                else if (r != ok(frame(127, 24, 0))) fail("common apply", i);
                // The doomed state works until it is freed, then never again.
                const Result d = fs_apply(doomed, apply_blob(aid, true, kSig, {"1", v}));
                // The forced apply answers 10 until the handle is freed, and once it returns 0 it
                // must never answer 10 again.
                if (d.r == 0) doomed_gone = true;
                else if (doomed_gone || d.r != 10) fail("doomed apply", i);
                // Every 50 rounds a seed of source 1000 + w runs on the shared state while the
                // other workers are applying.
                if (i % 50 == 0) fs_seed(shared, seed_blob(1000 + w, {{24, kSig, {"1", v}}}));
            }
        });
    }
    // Creates and frees 2000 states alongside the workers, and frees doomed part way through at i
    // == 300.
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            const uint64_t h = qv_fusion_state_create_v1();
            const std::string blob = apply_blob(1, false, kSig, {"1", "2"});
            fs_apply(h, blob);
            qv_fusion_state_free_v1(h);
            if (i == 300) qv_fusion_state_free_v1(doomed);
        }
    });
    go = true;
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(errors[w], "") << "worker " << w;
    EXPECT_EQ(new_templates.load(), 1);
    // doomed was already freed, so a second free returns 0.
    EXPECT_EQ(qv_fusion_state_free_v1(doomed), 0);
}

}  // namespace
