// The one big-endian writer and reader: byte layouts written out by hand, and
// reads that refuse short input without moving.
#include <gtest/gtest.h>

#include <string>

#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"

namespace {

// Each put writes its bytes high first, so the values 01 through 15 come out as one straight run
// of 1 + 2 + 4 + 6 + 8 = 21 bytes.
TEST(ByteOrder, WriterLayoutsAndReaderRoundTrip) {
    std::string out;
    qv::put_u8(out, 0x01);
    qv::put_u16(out, 0x0203);
    qv::put_u32(out, 0x04050607u);
    qv::put_u48(out, 0xFFFF08090A0B0C0Dull);  // only the low 48 bits travel
    qv::put_u64(out, 0x0E0F101112131415ull);
    EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                               "\x0e\x0f\x10\x11\x12\x13\x14\x15",
                               21));

    char room[6];
    // store_u48 returns the end of the six bytes it wrote.
    EXPECT_EQ(qv::store_u48(room, 0x018BCFE56800ull), room + 6);  // 1700000000000 ms
    EXPECT_EQ(std::string(room, 6), std::string("\x01\x8b\xcf\xe5\x68\x00", 6));

    qv::ByteReader r(out);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0, e = 0;
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u48(d) && r.u64(e));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x04050607u);
    // The 48-bit read gives back only the bits that were written, without the FFFF above them.
    EXPECT_EQ(d, 0x08090A0B0C0Dull);
    EXPECT_EQ(e, 0x0E0F101112131415ull);
    EXPECT_TRUE(r.at_end());
}

TEST(ByteOrder, ShortReadsFailWithoutMoving) {
    const std::string five("\x01\x02\x03\x04\x05", 5);
    qv::ByteReader r(five);
    uint64_t v = 99;
    uint32_t w = 99;
    // After one skipped byte only four remain, too few for a 48- or 64-bit read; each fails and
    // leaves both v and the position as they were.
    ASSERT_TRUE(r.skip(1));
    EXPECT_FALSE(r.u48(v));
    EXPECT_FALSE(r.u64(v));
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(r.pos(), 1u);
    ASSERT_TRUE(r.u32(w));
    EXPECT_EQ(w, 0x02030405u);
    uint16_t h = 0;
    // At the end even a 16-bit read fails, and the position stays at 5.
    EXPECT_FALSE(r.u16(h));
    EXPECT_EQ(r.pos(), 5u);
}

}  // namespace
