// The header reader against a direct reading of the layout; a refused packet
// leaves the slots untouched.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quandralveth_dicore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;
    // Ten sentinel slots are set, although the reader may fill at most nine.
    uint64_t slots[10];
    for (auto& s : slots) s = kSentinel;
    const int32_t ok = qv_parse_header_min(data, size, slots, 10);
    // A header is accepted when it has at least 5 bytes and at least 12 + 4 × data[1]; two routes
    // need 20 bytes.
    const bool long_enough = size >= 5 && size >= 12 + 4 * size_t(data[1]);
    QV_FUZZ_CHECK(ok == (long_enough ? 1 : 0));
    QV_FUZZ_CHECK(slots[9] == kSentinel);  // only nine slots, whatever out_slots says
    if (!ok) {
        for (auto s : slots) QV_FUZZ_CHECK(s == kSentinel);
        return 0;
    }
    const size_t r = data[1];
    const uint8_t cmd = data[0];
    // Commands 64, 128 and 171 are the secure forms: their base command is one less and the flag
    // slot is 1.
    const bool secure = cmd == 64 || cmd == 128 || cmd == 171;
    QV_FUZZ_CHECK(slots[0] == cmd && slots[1] == (secure ? cmd - 1u : cmd) && slots[2] == (secure ? 1u : 0u));
    QV_FUZZ_CHECK(slots[3] == r && slots[4] == 2 + 4 * r && slots[6] == data[2 + 4 * r]);
    uint64_t aid = 0;
    // The aid is the last four bytes of the route area, offsets 4r−2 to 4r+1, so one route reads
    // bytes 2 to 5; with no routes it stays 0.
    if (r > 0)
        for (size_t i = 0; i < 4; ++i) aid = (aid << 8) | data[4 * r - 2 + i];
    QV_FUZZ_CHECK(slots[5] == aid);
    uint64_t ts = 0;
    for (size_t i = 0; i < 6; ++i) ts = (ts << 8) | data[3 + 4 * r + i];
    QV_FUZZ_CHECK(slots[7] == ts);
    // Slot 8 is 1 when the CRC-16 CCITT over all but the last two bytes equals the big-endian
    // two-byte trailer.
    const uint16_t crc = qv_crc16_ccitt_pub(data, size - 2, 0x1021, 0xFFFF);
    QV_FUZZ_CHECK(slots[8] == (crc == ((data[size - 2] << 8) | data[size - 1]) ? 1u : 0u));
    // Too few slots: refused and untouched.
    uint64_t few[8];
    for (auto& s : few) s = kSentinel;
    // Fewer than nine slots is refused, and none of them is written.
    QV_FUZZ_CHECK(qv_parse_header_min(data, size, few, 8) == 0);
    for (auto s : few) QV_FUZZ_CHECK(s == kSentinel);
    return 0;
}
