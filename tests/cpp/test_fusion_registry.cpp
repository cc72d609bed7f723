// Per-source template registries and the fusion frame.
#include <gtest/gtest.h>

#include <string>

#include "fusion/aid_registry.hpp"
#include "fusion/fusion_frame.hpp"
#include "packet/packet.hpp"
#include "test_fusion_blobs.hpp"

namespace {

using qv::AidRegistry;
using qv::kMaxTid;
using qv::learn_signature;
using qv::test::bytes;

// registry_for_aid builds a registry on the first lookup of an aid, with next_tid 24 and all three
// maps empty, then returns that same object by reference. Setting next_tid to 40 through the
// reference shows up on the next lookup. Aid 8 gets its own fresh registry, so regs ends with two
// entries.
TEST(AidRegistry, CreatedFreshOnceAndKept) {
    qv::Registries regs;
    AidRegistry& a = qv::registry_for_aid(regs, 7);
    EXPECT_EQ(a.next_tid, 24u);
    EXPECT_TRUE(a.sig_to_tid.empty() && a.tid_to_sig.empty() && a.last_vals.empty());
    a.next_tid = 40;
    EXPECT_EQ(&qv::registry_for_aid(regs, 7), &a);
    EXPECT_EQ(qv::registry_for_aid(regs, 7).next_tid, 40u);
    EXPECT_EQ(qv::registry_for_aid(regs, 8).next_tid, 24u);
    EXPECT_EQ(regs.size(), 2u);
}

// An unseen signature takes next_tid and the counter moves on by one. A repeat returns its stored
// id with is_new false and leaves the counter alone. Trace: "a" gets 24, "b" gets 25, "a" again
// gets 24, and the counter ends at 26.
TEST(AidRegistry, LearnNumbersNewSignaturesFrom24) {
    AidRegistry r;
    auto a = learn_signature(r, "a.{TS}");
    auto b = learn_signature(r, "b.{TS}");
    auto a2 = learn_signature(r, "a.{TS}");
    EXPECT_EQ(a.tid, 24u);
    EXPECT_TRUE(a.is_new);
    EXPECT_EQ(b.tid, 25u);
    EXPECT_TRUE(b.is_new);
    EXPECT_EQ(a2.tid, 24u);
    EXPECT_FALSE(a2.is_new);
    EXPECT_EQ(r.next_tid, 26u);
    EXPECT_EQ(r.tid_to_sig.at(25), "b.{TS}");
    EXPECT_TRUE(r.last_vals.empty());  // learning stores no values
}

// 232 signatures numbered from 24 fill ids 24 to 255, because 24 + 231 = 255, so the 233rd gets
// 256. The registry keeps id 256, but packet_write refuses a tid of 256 and accepts 255.
TEST(AidRegistry, IdsPast255AreLearntButNotWritable) {
    AidRegistry r;
    for (int i = 0; i < 232; ++i) learn_signature(r, std::to_string(i) + "s");
    EXPECT_EQ(r.tid_to_sig.at(255), "231s");
    auto next = learn_signature(r, "one more");
    EXPECT_EQ(next.tid, 256u);
    EXPECT_TRUE(next.is_new);
    EXPECT_EQ(r.sig_to_tid.at("one more"), 256u);
    EXPECT_FALSE(qv::packet_write(63, 7, 256, "AYvP5WgA", {}).has_value());
    EXPECT_TRUE(qv::packet_write(63, 7, 255, "AYvP5WgA", {}).has_value());
}

// From kMaxTid - 1, "x" takes that id and the counter reaches kMaxTid, where it stays. After that,
// each new signature receives kMaxTid and rebinds it: "b" displaces "a", and learning "a" again
// displaces "b".
TEST(AidRegistry, CounterStopsAtMaximumAndTheLastSignatureTakesTheId) {
    AidRegistry r;
    r.next_tid = kMaxTid - 1;
    EXPECT_EQ(learn_signature(r, "x").tid, kMaxTid - 1);
    EXPECT_EQ(r.next_tid, kMaxTid);
    auto a = learn_signature(r, "a");
    auto b = learn_signature(r, "b");
    EXPECT_EQ(a.tid, kMaxTid);
    EXPECT_EQ(b.tid, kMaxTid);
    EXPECT_TRUE(b.is_new);
    EXPECT_EQ(r.next_tid, kMaxTid);
    EXPECT_EQ(r.tid_to_sig.at(kMaxTid), "b");
    // The replaced signature is forgotten: it no longer names an id that now means "b".
    EXPECT_FALSE(r.sig_to_tid.contains(std::string("a")));
    // "a" was dropped from sig_to_tid, so learning it again counts as new.
    auto again = learn_signature(r, "a");
    EXPECT_EQ(again.tid, kMaxTid);
    EXPECT_TRUE(again.is_new);
    EXPECT_EQ(r.sig_to_tid.size(), 2u);  // "x" at kMaxTid - 1 and "a"
}

// store_template binds an id to a signature and its values. Rebinding id 30 removes "old" from
// sig_to_tid and replaces last_vals[30]. It never moves next_tid.
TEST(AidRegistry, StoreRebindsAnIdAndDropsItsOldSignature) {
    AidRegistry r;
    qv::store_template(r, 30, "old", {"1"});
    qv::store_template(r, 30, "new", {"2", "3"});
    EXPECT_FALSE(r.sig_to_tid.contains(std::string("old")));
    EXPECT_EQ(r.sig_to_tid.at("new"), 30u);
    EXPECT_EQ(r.tid_to_sig.at(30), "new");
    EXPECT_EQ(r.last_vals.at(30), (qv::Values{"2", "3"}));
    EXPECT_EQ(r.next_tid, 24u);  // each caller sets the counter by its own rule
    // Moving "new" to 31 leaves tid_to_sig[30] still naming "new", so the two maps disagree until
    // id 30 is rebound.
    qv::store_template(r, 31, "new", {});
    EXPECT_EQ(r.sig_to_tid.at("new"), 31u);
    EXPECT_EQ(r.tid_to_sig.at(30), "new");
    // Rebinding 30 keeps "new", which now names 31; rebinding 31 then drops it.
    qv::store_template(r, 30, "other", {});
    EXPECT_EQ(r.sig_to_tid.at("new"), 31u);
    qv::store_template(r, 31, "third", {});
    EXPECT_FALSE(r.sig_to_tid.contains(std::string("new")));
    EXPECT_EQ(r.sig_to_tid.size(), 2u);
    // Storing the same binding again changes nothing.
    qv::store_template(r, 31, "third", {"9"});
    EXPECT_EQ(r.sig_to_tid.at("third"), 31u);
    // Two ids remain: 30 with "other" and 31 with "third".
    EXPECT_EQ(r.tid_to_sig.size(), 2u);
}

// A receiver fed ever new signatures for the same few ids holds one signature per id.
TEST(AidRegistry, ManyRebindsKeepOneSignaturePerId) {
    AidRegistry r;
    // Ids cycle through 24, 25 and 26 over 10000 distinct signatures, and each store drops the
    // id's previous signature. All three maps therefore stay at size three. The last signature,
    // sig9999, lands on 24, because 9999 % 3 = 0.
    for (int i = 0; i < 10000; ++i) qv::store_template(r, 24 + i % 3, "sig" + std::to_string(i), {"v"});
    EXPECT_EQ(r.tid_to_sig.size(), 3u);
    EXPECT_EQ(r.sig_to_tid.size(), 3u);
    EXPECT_EQ(r.last_vals.size(), 3u);
    EXPECT_EQ(r.sig_to_tid.at("sig9999"), 24u + 9999 % 3);
}

// The frame is cmd, tid as four big-endian bytes, flags, a four-byte big-endian payload length,
// then the payload. For example, 0x01020304 is written as 1,2,3,4 and length 3 as 0,0,0,3. An
// empty payload gives the ten-byte minimum.
TEST(FusionFrame, WriteLaysOutHeaderAndPayload) {
    EXPECT_EQ(qv::fusion_frame_write(170, 0x01020304, 2, bytes({2, 1, 'x'})),
              bytes({170, 1, 2, 3, 4, 2, 0, 0, 0, 3, 2, 1, 'x'}));
    EXPECT_EQ(qv::fusion_frame_write(127, 24, 0, {}), bytes({127, 0, 0, 0, 24, 0, 0, 0, 0, 0}));
}

TEST(FusionFrame, Parse) {
    // The tid bytes 0,0,1,0 give 256, the flags are 7 and the payload length is 0. with3's four
    // 0xFF tid bytes give kMaxTid.
    const std::string empty10 = bytes({63, 0, 0, 1, 0, 7, 0, 0, 0, 0});
    const std::string with3 = bytes({170, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 'a', 'b', 'c'});
    struct Case {
        std::string in;
        bool ok;
        uint8_t cmd;
        uint32_t tid;
        uint8_t flags;
        std::string payload;
    };
    // A parse needs the ten header bytes plus the whole declared payload. The last case declares
    // 0xFFFFFFFF payload bytes but carries one, so it is refused.
    const Case cases[] = {
        {empty10, true, 63, 256, 7, ""},
        {empty10 + "zz", true, 63, 256, 7, ""},  // trailing bytes ignored
        {empty10.substr(0, 9), false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
        {with3, true, 170, kMaxTid, 2, "abc"},
        {with3 + "d", true, 170, kMaxTid, 2, "abc"},
        {with3.substr(0, 12), false, 0, 0, 0, ""},  // declared one byte more than follows
        {bytes({170, 0, 0, 0, 24, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1}), false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Printing the input identifies the failing case.
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto f = qv::fusion_frame_parse(c.in);
        ASSERT_EQ(f.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(f->cmd, c.cmd);
        EXPECT_EQ(f->tid, c.tid);
        EXPECT_EQ(f->flags, c.flags);
        EXPECT_EQ(f->payload, c.payload);
    }
}

}  // namespace
