// Checksums, base62, command codes and the wire packet writer/reader.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "packet/base62.hpp"
#include "packet/packet.hpp"
#include "quandralveth_dicore.h"

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A bit-at-a-time CRC-16, most significant bit first, with no reflection and no final XOR. It is
// the yardstick for the library's result.
uint16_t crc16_reference(const std::string& s, uint16_t poly, uint16_t crc) {
    for (unsigned char b : s) {
        crc ^= uint16_t(b) << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ poly) : uint16_t(crc << 1);
    }
    return crc;
}

TEST(Crc, PublishedCheckValues) {
    const std::string s = "123456789";
    EXPECT_EQ(qv_crc16_ccitt_pub(u8(s), s.size(), 0x1021, 0xFFFF), 0x29B1);
    EXPECT_EQ(qv_crc16_ccitt_pub(u8(s), s.size(), 0x1021, 0x0000), 0x31C3);
    EXPECT_EQ(qv_crc8(u8(s), s.size(), 0x07, 0x00), 0xF4);
    // A zero length or a null pointer returns the initial value unchanged.
    EXPECT_EQ(qv_crc16_ccitt_pub(u8(s), 0, 0x1021, 0x1234), 0x1234);
    EXPECT_EQ(qv_crc16_ccitt_pub(nullptr, 9, 0x1021, 0xBEEF), 0xBEEF);
    EXPECT_EQ(qv_crc8(nullptr, 3, 0x07, 0x5A), 0x5A);
    EXPECT_EQ(qv_crc8(u8(s), 0, 0x07, 0x11), 0x11);
}

// The sliced path for the packet polynomial must agree with the bit-wise
// definition for every length (the tail loop) and any initial value.
TEST(Crc, SlicedPathMatchesBitwiseDefinition) {
    std::mt19937 rng(7);
    // Lengths 0 to 69 cover every tail length after whole slices. Polynomial 0x8005 is checked
    // too.
    for (size_t len = 0; len < 70; ++len) {
        std::string s(len, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        uint16_t init = static_cast<uint16_t>(rng());
        EXPECT_EQ(qv_crc16_ccitt_pub(u8(s), s.size(), 0x1021, init),
                  len == 0 ? init : crc16_reference(s, 0x1021, init))
            << len;
        EXPECT_EQ(qv_crc16_ccitt_pub(u8(s), s.size(), 0x8005, init),
                  len == 0 ? init : crc16_reference(s, 0x8005, init));
    }
}

TEST(Base62, EncodeTable) {
    // Digits run 0-9, a-z (10 to 35), then A-Z (36 to 61). Trace: 10000 = 2·3844 + 37·62 + 18,
    // which gives 2, B and i. INT64_MIN's magnitude is one more than INT64_MAX's, hence the final
    // 8 against 7.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},       {61, "Z"},         {62, "10"},
        {3844, "100"},  {-1, "-1"},        {10000, "2Bi"},
        {INT64_MAX, "aZl8N0y58M7"},        {INT64_MIN, "-aZl8N0y58M8"},
    };
    for (const auto& [v, text] : cases) {
        // 16 bytes hold the longest text: sign, 11 digits and NUL.
        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(qv_b62_encode_i64(v, buf, sizeof buf), 1) << v;
        EXPECT_EQ(std::string(buf), text);
        // Exactly text + NUL fits; one byte less does not and leaves the buffer alone.
        char exact[16];
        EXPECT_EQ(qv_b62_encode_i64(v, exact, text.size() + 1), 1);
        char shorter[16];
        std::memset(shorter, 'x', sizeof shorter);
        EXPECT_EQ(qv_b62_encode_i64(v, shorter, text.size()), 0);
        EXPECT_EQ(shorter[0], 'x');
    }
    char b[2];
    EXPECT_EQ(qv_b62_encode_i64(0, b, 2), 1);
    // Cap 2 holds "0" plus NUL but not "10" plus NUL. A null buffer or cap 1 is refused.
    EXPECT_EQ(qv_b62_encode_i64(62, b, 2), 0);
    EXPECT_EQ(qv_b62_encode_i64(1, nullptr, 8), 0);
    EXPECT_EQ(qv_b62_encode_i64(1, b, 1), 0);
}

TEST(Base62, DecodeTable) {
    struct Case {
        const char* text;
        int64_t value;
        int ok;
    };
    const Case cases[] = {
        {"Z", 61, 1}, {"-10", -62, 1}, {"-aZl8N0y58M8", INT64_MIN, 1}, {"-0", 0, 1}, {"", 0, 0},
        {"-", 0, 0},  {"1_0", 0, 0},   {"+5", 0, 0},                   {"--1", 0, 0}, {" 1", 0, 0},
        // no overflow check: 62^11 wraps modulo 2^64
        {"100000000000", static_cast<int64_t>(15143072536417990656ull), 1},
    };
    for (const auto& c : cases) {
        int32_t ok = 7;
        EXPECT_EQ(qv_b62_decode_i64(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(qv_b62_decode_i64(c.text, nullptr), c.value);
    }
    int32_t ok = 7;
    EXPECT_EQ(qv_b62_decode_i64(nullptr, &ok), 0);
    EXPECT_EQ(ok, 0);
}

TEST(Base62, RoundTripsRandomValues) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        // Shifting by a random amount spreads the values over every digit count. 13 bytes hold
        // sign, 11 digits and NUL.
        int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
        char buf[13];
        ASSERT_EQ(qv_b62_encode_i64(v, buf, sizeof buf), 1);
        int32_t ok = 0;
        ASSERT_EQ(qv_b62_decode_i64(buf, &ok), v);
        ASSERT_EQ(ok, 1);
    }
}

TEST(Base62, CheckedDecodeRefusesOverflow) {
    int64_t v = 0;
    EXPECT_TRUE(qv::b62_decode("aZl8N0y58M7", v, qv::B62Range::kChecked));
    EXPECT_EQ(v, INT64_MAX);
    // Checked mode refuses one past INT64_MAX ("...M8"), one past INT64_MIN's magnitude ("...M9"),
    // and a lone sign.
    EXPECT_FALSE(qv::b62_decode("aZl8N0y58M8", v, qv::B62Range::kChecked));
    EXPECT_TRUE(qv::b62_decode("-aZl8N0y58M8", v, qv::B62Range::kChecked));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_FALSE(qv::b62_decode("-aZl8N0y58M9", v, qv::B62Range::kChecked));
    EXPECT_FALSE(qv::b62_decode("-", v, qv::B62Range::kChecked));
}

TEST(Command, Codes) {
    // The six data codes (plain and secure pairs); every other code is no data
    // and maps to itself both ways.
    struct Code {
        int is_data, normalized, secure;
    };
    const std::map<int, Code> data_codes = {
        {63, {1, 63, 64}},    {64, {1, 63, 64}},    {127, {1, 127, 128}},
        {128, {1, 127, 128}}, {170, {1, 170, 171}}, {171, {1, 170, 171}},
    };
    // All 256 codes are checked, so any code wrongly treated as data shows up.
    for (int c = 0; c < 256; ++c) {
        const auto it = data_codes.find(c);
        const Code want = it != data_codes.end() ? it->second : Code{0, c, c};
        const auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(qv_cmd_is_data(code), want.is_data) << c;
        EXPECT_EQ(qv_cmd_normalize_data(code), want.normalized) << c;
        EXPECT_EQ(qv_cmd_secure_variant(code), want.secure) << c;
    }
}

std::string heartbeat() {
    // Source 1, tid 24, time "AAAAAAAA" (zero in the layout below) and an empty body.
    auto p = qv::packet_write(127, 1, 24, "AAAAAAAA", "");
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
}

TEST(Packet, HeartbeatLayout) {
    std::string p = heartbeat();
    // 1 cmd + 1 route count + 4 aid + 1 tid + 6 time + 1 CRC-8 + 2 CRC-16 = 16 bytes.
    ASSERT_EQ(p.size(), 16u);
    // cmd, one route entry (source 1), tid 24, time 0, the CRC-8 of the empty
    // body (0), then the CRC-16/CCITT-FALSE of those 14 bytes, worked out by hand.
    EXPECT_EQ(p, std::string("\x7f\x01\x00\x00\x00\x01\x18\x00\x00\x00\x00\x00\x00\x00\xcf\xae", 16));
}

TEST(Packet, BodyChecksAndTimestamp) {
    // The five-byte body makes the packet 21 bytes.
    auto p = qv::packet_write(63, 0xDEADBEEF, 255, "AYvP5WgA", "hello");
    ASSERT_TRUE(p);
    // Time 1700000000000 ms = 0x018bcfe56800; CRC-8/SMBus("hello") = 0x92; the
    // last two bytes are the CRC-16 of all before them, worked out on their own.
    EXPECT_EQ(*p, std::string("\x3f\x01\xde\xad\xbe\xef\xff\x01\x8b\xcf\xe5\x68\x00"
                              "hello\x92\xbf\x37",
                              21));
    uint64_t slots[9];
    // Slot 5 is the first route's aid, 6 the tid, 7 the time in ms, and 8 is 1 when the checks
    // pass.
    ASSERT_EQ(qv_parse_header_min(u8(*p), p->size(), slots, 9), 1);
    EXPECT_EQ(slots[5], 0xDEADBEEFu);
    EXPECT_EQ(slots[6], 255u);
    EXPECT_EQ(slots[7], 1700000000000u);
    EXPECT_EQ(slots[8], 1u);
}

TEST(Packet, WriterRefusals) {
    // A tid of 256 does not fit the one-byte field.
    EXPECT_FALSE(qv::packet_write(127, 1, 256, "AAAAAAAA", ""));
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "AAAAAAA", ""));    // 5 bytes
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "AAAAAAA=", ""));   // padding refused
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "AAAAAA+A", ""));   // not the URL alphabet
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "", ""));
    // 12 characters decode to 9 bytes: the first 6 are the timestamp.
    auto p = qv::packet_write(127, 1, 1, "AAAAAAAB____", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->substr(7, 6), std::string("\x00\x00\x00\x00\x00\x01", 6));
    // Both URL-alphabet extras in the usual 8 characters; 9 never decodes, 10 do.
    p = qv::packet_write(127, 1, 1, "-_-_-_-_", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->substr(7, 6), std::string("\xfb\xff\xbf\xfb\xff\xbf", 6));
    // 9 characters is a length base64 cannot decode, and an embedded NUL is refused. 10 characters
    // give 7 bytes but must leave the trailing bits zero.
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "AAAAAAAAA", ""));
    EXPECT_FALSE(qv::packet_write(127, 1, 1, std::string("AAAA\0AAA", 8), ""));
    EXPECT_TRUE(qv::packet_write(127, 1, 1, "AAAAAAAAAA", ""));
    EXPECT_FALSE(qv::packet_write(127, 1, 1, "AAAAAAAAAB", ""));  // leftover bits set
}

TEST(Packet, HeaderReaderSlots) {
    std::string p = heartbeat();
    uint64_t slots[10];
    std::fill(std::begin(slots), std::end(slots), 0xABABu);
    ASSERT_EQ(qv_parse_header_min(u8(p), p.size(), slots, 10), 1);
    // The slots are raw code, normalized code, secure flag, route count, tid offset (2 + 4 per
    // route = 6), first aid, tid, time and check flag.
    const uint64_t want[9] = {127, 127, 0, 1, 6, 1, 24, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(slots[i], want[i]) << i;
    EXPECT_EQ(slots[9], 0xABABu);  // only nine slots written

    // Flipping a bit in any byte from the aid through the CRC-8 still yields a readable header,
    // but slot 8 drops to 0.
    for (size_t off = 2; off <= 13; ++off) {
        std::string q = p;
        q[off] = static_cast<char>(q[off] ^ 0x40);
        ASSERT_EQ(qv_parse_header_min(u8(q), q.size(), slots, 9), 1);
        EXPECT_EQ(slots[8], 0u) << off;
    }
    // Secure variant: base code and secure flag.
    std::string s = p;
    s[0] = static_cast<char>(128);
    ASSERT_EQ(qv_parse_header_min(u8(s), s.size(), slots, 9), 1);
    EXPECT_EQ(slots[0], 128u);
    EXPECT_EQ(slots[1], 127u);
    EXPECT_EQ(slots[2], 1u);
}

TEST(Packet, HeaderReaderLengthAndArguments) {
    std::string p = heartbeat();
    uint64_t slots[9];
    std::fill(std::begin(slots), std::end(slots), 77u);
    // Null input, lengths 4 and 15 (one short of 16), null slots, or fewer than nine slots are
    // refused, and no slot is written.
    EXPECT_EQ(qv_parse_header_min(nullptr, 16, slots, 9), 0);
    EXPECT_EQ(qv_parse_header_min(u8(p), 4, slots, 9), 0);
    EXPECT_EQ(qv_parse_header_min(u8(p), 15, slots, 9), 0);
    EXPECT_EQ(qv_parse_header_min(u8(p), 16, nullptr, 9), 0);
    EXPECT_EQ(qv_parse_header_min(u8(p), 16, slots, 8), 0);
    for (auto v : slots) EXPECT_EQ(v, 77u);

    // Two routes need 2 + 8 + 1 + 6 + 1 + 2 = 20 bytes, so 19 is one short.
    std::string two(19, '\0');
    two[1] = 2;
    EXPECT_EQ(qv_parse_header_min(u8(two), two.size(), slots, 9), 0);  // needs 20
    // With no routes, 12 bytes suffice. The tid then sits at offset 2, and slot 5 reads 0 with no
    // aid present.
    std::string zero(12, '\0');  // route count 0
    zero[2] = 9;
    ASSERT_EQ(qv_parse_header_min(u8(zero), zero.size(), slots, 9), 1);
    EXPECT_EQ(slots[4], 2u);
    EXPECT_EQ(slots[5], 0u);
    EXPECT_EQ(slots[6], 9u);
    qv::PacketHeader h;
    ASSERT_EQ(qv::parse_header(zero, h), qv::HeaderStatus::kOk);
    EXPECT_EQ(qv::packet_body(zero, h).size(), 0u);
    // Four bytes is too short, while two declared routes in 19 bytes is incomplete.
    EXPECT_EQ(qv::parse_header(std::string(4, '\0'), h), qv::HeaderStatus::kTooShort);
    EXPECT_EQ(qv::parse_header(two, h), qv::HeaderStatus::kIncomplete);
}

}  // namespace
