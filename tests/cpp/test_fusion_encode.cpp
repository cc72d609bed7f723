// The encoder's decision table and the differential body.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fusion/fusion_encode.hpp"
#include "test_fusion_blobs.hpp"

namespace {

using qv::Values;
using qv::test::bytes;
using qv::test::frame;

constexpr uint32_t kAid = 7;
const std::string kSig = "dev.{TS}|a>\x01|b>\x01|";

std::optional<std::string> encode(qv::Registries& regs, bool force, const std::string& sig, Values vals) {
    return qv::fusion_encode(regs, kAid, force, sig, std::move(vals));
}

Values numbered(size_t n, const std::string& prefix = "v") {
    Values v;
    for (size_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

// One source through every row of the decision table, in an order where each
// step starts from the state the previous one left.
TEST(FusionEncode, DecisionTableInSequence) {
    struct Step {
        const char* name;
        bool force;
        Values vals;
        std::string frame;
        Values stored_after;
    };
    const Step steps[] = {
        {"A1 first use", false, {"20", "ok"}, frame(63, 24, 7), {"20", "ok"}},
        {"A3 unchanged", false, {"20", "ok"}, frame(127, 24, 0), {"20", "ok"}},
        {"A4 second changed", false, {"20", "x"}, frame(170, 24, 2, bytes({2, 1, 'x'})), {"20", "x"}},
        {"F1 forced unchanged", true, {"20", "x"}, frame(63, 24, 4), {"20", "x"}},
        {"F2 forced changed", true, {"21", "x"}, frame(63, 24, 6), {"21", "x"}},
        {"A1 more values", false, {"21", "x", "y"}, frame(63, 24, 6), {"21", "x", "y"}},
        {"A1 no values", false, {}, frame(63, 24, 6), {}},
        {"A2 both empty", false, {}, frame(127, 24, 0), {}},
        {"F1 both empty", true, {}, frame(63, 24, 4), {}},
        {"F2 forced from empty", true, {"1", "2"}, frame(63, 24, 6), {"1", "2"}},
    };
    qv::Registries regs;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(encode(regs, s.force, kSig, s.vals), s.frame);
        EXPECT_EQ(regs.at(kAid).last_vals.at(24), s.stored_after);
    }
    EXPECT_EQ(regs.at(kAid).next_tid, 25u);
}

TEST(FusionEncode, NewSignatureFlags) {
    struct Case {
        const char* name;
        bool force;
        Values vals;
        std::string frame;
    };
    const Case cases[] = {
        {"values, not forced", false, {"1"}, frame(63, 24, 7)},
        {"no values, not forced", false, {}, frame(63, 24, 5)},  // a receiver learns only from full packets
        {"values, forced", true, {"1"}, frame(63, 24, 7)},
        {"no values, forced", true, {}, frame(63, 24, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Registries regs;
        EXPECT_EQ(encode(regs, c.force, kSig, c.vals), c.frame);
        EXPECT_EQ(regs.at(kAid).last_vals.at(24), c.vals);
        // A second signature of the same source gets the next id.
        EXPECT_EQ(encode(regs, c.force, "other", c.vals).value().substr(1, 4), bytes({0, 0, 0, 25}));
    }
}

TEST(FusionEncode, KnownSignatureWithoutStoredValuesIsSentWhole) {
    qv::Registries regs;
    auto& r = qv::registry_for_aid(regs, kAid);
    r.sig_to_tid.emplace(kSig, 30);
    r.tid_to_sig.emplace(30, kSig);
    EXPECT_EQ(encode(regs, false, kSig, {"1", "2"}), frame(63, 30, 6));
    EXPECT_EQ(r.last_vals.at(30), (Values{"1", "2"}));
    EXPECT_EQ(r.next_tid, 24u);
}

// Differential bodies: a template seeded with `before`, then `after` not forced.
TEST(FusionEncode, DifferentialBodies) {
    const std::string v255(255, 'q'), v1000(1000, 'w');
    auto with = [](Values v, std::initializer_list<std::pair<size_t, std::string>> changes) {
        for (auto& [i, s] : changes) v[i] = s;
        return v;
    };
    std::string all128;  // 16 mask bytes of FF, then every value "n"
    all128.append(16, '\xFF');
    for (int i = 0; i < 128; ++i) all128 += bytes({1, 'n'});
    struct Case {
        const char* name;
        Values before, after;
        std::string payload;
    };
    const Case cases[] = {
        {"three values, two changed", {"20", "ok", "7"}, {"21", "ok", "x"},
         bytes({0x05, 0x02, 0x32, 0x31, 0x01, 0x78})},
        {"nine values, index 8", numbered(9), with(numbered(9), {{8, "z"}}), bytes({0x01, 0x00, 1, 'z'})},
        {"eight values, index 7", numbered(8), with(numbered(8), {{7, "z"}}), bytes({0x80, 1, 'z'})},
        {"sixteen values, ends", numbered(16), with(numbered(16), {{0, "a"}, {15, "b"}}),
         bytes({0x80, 0x01, 1, 'a', 1, 'b'})},
        {"value of 255 bytes", {"a", "b"}, {"a", v255}, bytes({0x02, 0xFF}) + v255},
        {"emptied value", {"a", "b"}, {"", "b"}, bytes({0x01, 0x00})},
        {"long unchanged value", {v1000, "b"}, {v1000, "c"}, bytes({0x02, 1, 'c'})},
        {"128 values, last", numbered(128), with(numbered(128), {{127, "z"}}),
         bytes({0x80}) + std::string(15, '\0') + bytes({1, 'z'})},
        {"128 values, all", numbered(128), Values(128, "n"), all128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Registries regs;
        qv::store_template(qv::registry_for_aid(regs, kAid), 24, "t", c.before);
        EXPECT_EQ(encode(regs, false, "t", c.after), frame(170, 24, 2, c.payload));
        EXPECT_EQ(regs.at(kAid).last_vals.at(24), c.after);
    }
}

// Changes a differential body cannot carry travel whole, with the values
// stored, just as forced facts do; the same fact again is a heartbeat.
TEST(FusionEncode, UncarriableChangesTravelWhole) {
    auto with = [](Values v, std::initializer_list<std::pair<size_t, std::string>> changes) {
        for (auto& [i, s] : changes) v[i] = s;
        return v;
    };
    struct Case {
        const char* name;
        Values before, after;
    };
    const Case cases[] = {
        {"200 values, index 150", numbered(200), with(numbered(200), {{150, "z"}})},
        {"200 values, indices 5 and 150", numbered(200), with(numbered(200), {{5, "z"}, {150, "z"}})},
        {"value of 256 bytes", {"a", "b"}, {"z", std::string(256, 'q')}},
        {"200 values, 300 bytes at index 5", numbered(200), with(numbered(200), {{5, std::string(300, 'q')}})},
        {"130 values, index 128", numbered(130), with(numbered(130), {{128, "z"}})},
        {"128 values, 256 bytes at index 127", numbered(128), with(numbered(128), {{127, std::string(256, 'q')}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Registries regs;
        qv::store_template(qv::registry_for_aid(regs, kAid), 24, "t", c.before);
        EXPECT_EQ(encode(regs, false, "t", c.after), frame(63, 24, 6));
        EXPECT_EQ(regs.at(kAid).last_vals.at(24), c.after);
        EXPECT_EQ(encode(regs, false, "t", c.after), frame(127, 24, 0));
    }
}

// At the stopped counter a new signature takes over the last id and meets the
// values stored for it; it still travels whole, and the signature it replaced
// is forgotten, so that one travels whole too when it comes back.
TEST(FusionEncode, NewSignatureAtTheStoppedCounterTravelsWhole) {
    qv::Registries regs;
    auto& r = qv::registry_for_aid(regs, kAid);
    r.next_tid = qv::kMaxTid;
    ASSERT_EQ(encode(regs, false, "a", numbered(200)), frame(63, qv::kMaxTid, 7));
    EXPECT_EQ(encode(regs, false, "b", numbered(200)), frame(63, qv::kMaxTid, 5));
    EXPECT_FALSE(r.sig_to_tid.contains(std::string("a")));
    EXPECT_EQ(r.tid_to_sig.at(qv::kMaxTid), "b");
    EXPECT_EQ(encode(regs, false, "a", numbered(200)), frame(63, qv::kMaxTid, 5));
    EXPECT_EQ(r.sig_to_tid.size(), 1u);
}

// Templates of more than 128 values whose changes all lie below index 128 go
// out whole, since the receiver cannot read a differential body for them.
TEST(FusionEncode, WideTemplateChangesBelow128TravelWhole) {
    qv::Registries regs;
    ASSERT_EQ(encode(regs, false, "t", numbered(130)), frame(63, 24, 7));
    Values changed = numbered(130);
    changed[3] = "z";
    EXPECT_EQ(encode(regs, false, "t", changed), frame(63, 24, 6));
    EXPECT_EQ(regs.at(kAid).last_vals.at(24), changed);
    EXPECT_EQ(encode(regs, false, "t", changed), frame(127, 24, 0));
    changed[129] = "y";
    EXPECT_EQ(encode(regs, false, "t", changed), frame(63, 24, 6));
    EXPECT_EQ(regs.at(kAid).last_vals.at(24), changed);
}

TEST(FusionEncode, SourcesAreSeparate) {
    qv::Registries regs;
    EXPECT_EQ(qv::fusion_encode(regs, 1, false, kSig, {"1", "2"}), frame(63, 24, 7));
    EXPECT_EQ(qv::fusion_encode(regs, 2, false, kSig, {"1", "3"}), frame(63, 24, 7));
    EXPECT_EQ(qv::fusion_encode(regs, 1, false, kSig, {"1", "2"}), frame(127, 24, 0));
    EXPECT_EQ(qv::fusion_encode(regs, 2, false, kSig, {"1", "2"}), frame(170, 24, 2, bytes({2, 1, '2'})));
}

// Recycling ids under a limit: the least recently sent template gives its id
// to the new signature, which travels whole; the old one is forgotten.
TEST(FusionEncode, IdsRecycleLeastRecentlySentUnderALimit) {
    const qv::IdPolicy ids{26};
    qv::Registries regs;
    auto send = [&](const std::string& sig, Values vals) {
        return qv::fusion_encode(regs, kAid, false, sig, std::move(vals), ids);
    };
    ASSERT_EQ(send("a", {"1"}), frame(63, 24, 7));
    ASSERT_EQ(send("b", {"1"}), frame(63, 25, 7));
    ASSERT_EQ(send("c", {"1"}), frame(63, 26, 7));
    ASSERT_EQ(send("a", {"2"}), frame(170, 24, 2, bytes({1, 1, '2'})));  // b is now the least recently sent
    EXPECT_EQ(send("d", {}), frame(63, 25, 5));
    auto& r = regs.at(kAid);
    EXPECT_FALSE(r.sig_to_tid.contains(std::string("b")));
    EXPECT_EQ(r.tid_to_sig.at(25), "d");
    EXPECT_EQ(r.last_vals.at(25), Values{});
    EXPECT_EQ(send("b", {"1"}), frame(63, 26, 7));  // c was sent before a and d
    EXPECT_EQ(send("c", {"1"}), frame(63, 24, 7));
    EXPECT_EQ(send("c", {"1"}), frame(127, 24, 0));
    EXPECT_EQ(r.tid_to_sig.size(), 3u);
    EXPECT_EQ(r.sig_to_tid.size(), 3u);
    EXPECT_EQ(r.last_vals.size(), 3u);
    EXPECT_EQ(r.last_sent.size(), 3u);
    // Without a limit the counter goes on as before.
    qv::Registries plain;
    for (int i = 0; i < 5; ++i) qv::fusion_encode(plain, kAid, false, std::to_string(i), {"1"});
    EXPECT_EQ(plain.at(kAid).tid_to_sig.size(), 5u);
    EXPECT_TRUE(plain.at(kAid).last_sent.empty());
}

// Templates that came in without being sent (a file, a received packet) have
// no send order: they give up their ids first, lowest id first. Ids above the
// limit can never be sent and are forgotten, and counting resumes after the
// largest id left when that frees room.
TEST(FusionEncode, RecyclingAfterALoadAndPastTheLimit) {
    const qv::IdPolicy ids{26};
    struct Case {
        const char* name;
        std::vector<uint32_t> loaded;
        uint32_t next_tid;
        uint32_t first, second;  // ids of two new signatures in turn
    };
    const Case cases[] = {
        {"full, never sent", {26, 24, 25}, 27, 24, 25},
        {"ids above the limit", {24, 300, 301}, 302, 25, 26},
        {"only ids above the limit", {300}, 301, 24, 25},
        {"known signature above the limit", {24, 25, 26, 40}, 41, 24, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Registries regs;
        auto& r = qv::registry_for_aid(regs, kAid);
        for (uint32_t tid : c.loaded) qv::store_template(r, tid, "old" + std::to_string(tid), {"v"});
        r.next_tid = c.next_tid;
        EXPECT_EQ(qv::fusion_encode(regs, kAid, false, "new1", {"1"}, ids), frame(63, c.first, 7));
        EXPECT_EQ(qv::fusion_encode(regs, kAid, false, "new2", {"1"}, ids), frame(63, c.second, 7));
        for (const auto& [tid, sig] : r.tid_to_sig) EXPECT_LE(tid, 26u) << sig;
        EXPECT_EQ(r.sig_to_tid.size(), r.tid_to_sig.size());
    }
    // A known signature whose id is above the limit is learnt anew under a sendable id.
    qv::Registries regs;
    auto& r = qv::registry_for_aid(regs, kAid);
    qv::store_template(r, 24, "low", {"v"});
    qv::store_template(r, 300, "high", {"v"});
    r.next_tid = 301;
    EXPECT_EQ(qv::fusion_encode(regs, kAid, false, "high", {"v"}, ids), frame(63, 25, 7));
    EXPECT_FALSE(r.tid_to_sig.contains(300));
}

}  // namespace
