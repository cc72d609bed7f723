// The public header's documented constants agree with the library itself, so
// a C caller that sizes buffers and reads blobs by them cannot drift from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "compress/compressor_config.hpp"
#include "fusion/fusion_frame.hpp"
#include "packet/command.hpp"
#include "packet/packet.hpp"
#include "quandralveth_dicore.h"

namespace {

TEST(PublicHeader, VersionMacrosMatchTheLibraryAndTheBuild) {
    char buf[64] = {};
    ASSERT_EQ(qv_dicore_version(reinterpret_cast<uint8_t*>(buf), QV_VERSION_CAP), 1);
    EXPECT_STREQ(buf, QV_VERSION_TEXT);
    EXPECT_EQ(std::strlen(QV_VERSION_TEXT) + 1, size_t{QV_VERSION_CAP});
    EXPECT_EQ(qv_dicore_version(reinterpret_cast<uint8_t*>(buf), QV_VERSION_CAP - 1), 0);
    const std::string parts = std::to_string(QV_VERSION_MAJOR) + "." + std::to_string(QV_VERSION_MINOR) + "." +
                              std::to_string(QV_VERSION_PATCH);
    EXPECT_EQ(parts, QV_VERSION_STRING);
    EXPECT_EQ(parts, QV_PROJECT_VERSION);  // CMake's project() version
}

TEST(PublicHeader, LayoutConstantsMatchTheInternals) {
    EXPECT_EQ(QV_CMD_FULL, qv::kCmdFull);
    EXPECT_EQ(QV_CMD_HEARTBEAT, qv::kCmdHeartbeat);
    EXPECT_EQ(QV_CMD_DIFFERENTIAL, qv::kCmdDiff);
    EXPECT_EQ(size_t{QV_PACKET_OVERHEAD}, qv::kPacketOverhead);
    EXPECT_EQ(QV_FRAME_NEW_TEMPLATE, qv::kNewTemplate);
    EXPECT_EQ(QV_FRAME_VALUES_STORED, qv::kValuesStored);
    EXPECT_EQ(QV_FRAME_FULL_BODY, qv::kFullBody);
    EXPECT_EQ(size_t{QV_FRAME_HEADER}, qv::kFrameHeaderSize);
    EXPECT_EQ(uint32_t{QV_PRECISION_MAX}, qv::kMaxPrecision);
}

TEST(PublicHeader, DocumentedCapacitiesSuffice) {
    // The longest base62 text, the most negative value, needs exactly QV_B62_CAP bytes.
    char b62[QV_B62_CAP];
    EXPECT_EQ(qv_b62_encode_i64(std::numeric_limits<int64_t>::min(), b62, QV_B62_CAP - 1), 0);
    EXPECT_EQ(qv_b62_encode_i64(std::numeric_limits<int64_t>::min(), b62, QV_B62_CAP), 1);
    EXPECT_EQ(std::strlen(b62) + 1, size_t{QV_B62_CAP});

    // A heartbeat is QV_PACKET_OVERHEAD bytes; the header reader wants QV_HEADER_SLOTS slots.
    auto hb = qv::packet_write(QV_CMD_HEARTBEAT, 1, 24, "AAAAAAAA", "");
    ASSERT_TRUE(hb);
    ASSERT_EQ(hb->size(), size_t{QV_PACKET_OVERHEAD});
    uint64_t slots[QV_HEADER_SLOTS + 1] = {};
    const auto* p = reinterpret_cast<const uint8_t*>(hb->data());
    EXPECT_EQ(qv_parse_header_min(p, hb->size(), slots, QV_HEADER_SLOTS - 1), 0);
    EXPECT_EQ(qv_parse_header_min(p, hb->size(), slots, QV_HEADER_SLOTS), 1);
    EXPECT_EQ(slots[0], uint64_t{QV_CMD_HEARTBEAT});
}

}  // namespace
