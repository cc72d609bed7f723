/*
 * CRC-16 and CRC-8 over byte buffers: the public functions take table-driven paths for polynomials
 * 0x1021 and 0x07 and bit-by-bit loops otherwise, all shifting most significant bit first.
 */
#include "packet/crc.hpp"

#include <array>

namespace qv {
namespace {

uint16_t crc16_bitwise(const unsigned char* p, size_t len, uint16_t poly, uint16_t crc) noexcept {
    for (size_t i = 0; i < len; ++i) {
        // The byte enters the top of the 16-bit state, then eight shifts apply the polynomial
        // whenever the top bit leaves.
        crc = static_cast<uint16_t>(crc ^ (uint16_t(p[i]) << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ poly : (crc << 1));
    }
    return crc;
}

// T[k][x]: CRC (initial value 0) of byte x followed by k zero bytes; eight
// tables let the loop fold eight bytes per step.
struct Ccitt {
    std::array<std::array<uint16_t, 256>, 8> t{};
    constexpr Ccitt() {
        for (int x = 0; x < 256; ++x) {
            uint16_t c = static_cast<uint16_t>(x << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            // Row 0 is the usual byte table; for x = 1 the single bit reaches 0x8000 after seven
            // shifts, and the eighth shift yields 0x1021.
            t[0][x] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (int x = 0; x < 256; ++x) {
                uint16_t prev = t[k - 1][x];
                // Appending a zero byte to a CRC shifts it left 8 and folds its old high byte
                // through row 0.
                t[k][x] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
            }
    }
};
constexpr Ccitt kCcitt;

uint16_t crc16_ccitt_sliced(const unsigned char* p, size_t len, uint16_t crc) noexcept {
    const auto& t = kCcitt.t;
    while (len >= 8) {
        // The 16-bit state overlaps the first two bytes, so they are XORed with its high and low
        // halves and looked up in rows 7 and 6, since 7 and 6 bytes follow them.
        unsigned a = (crc >> 8) ^ p[0];
        unsigned b = (crc & 0xFF) ^ p[1];
        crc = static_cast<uint16_t>(t[7][a] ^ t[6][b] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                    t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        len -= 8;
    }
    while (len--) crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
    return crc;
}

// CRC-8 with polynomial 0x07 (the packet's body check), one table step per byte.
constexpr auto kCrc8Poly07 = [] {
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t c = static_cast<uint8_t>(x);
        for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
        t[x] = c;
    }
    return t;
}();

}  // namespace

uint16_t crc16(const void* data, size_t len, uint16_t poly, uint16_t init) noexcept {
    // An empty input leaves the state at init, so continuing over an empty piece changes nothing.
    if (data == nullptr || len == 0) return init;
    const auto* p = static_cast<const unsigned char*>(data);
    if (poly == 0x1021) return crc16_ccitt_sliced(p, len, init);
    return crc16_bitwise(p, len, poly, init);
}

uint8_t crc8(const void* data, size_t len, uint8_t poly, uint8_t init) noexcept {
    if (data == nullptr || len == 0) return init;
    const auto* p = static_cast<const unsigned char*>(data);
    uint8_t crc = init;
    if (poly == 0x07) {
        for (size_t i = 0; i < len; ++i) crc = kCrc8Poly07[crc ^ p[i]];
        return crc;
    }
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ poly : (crc << 1));
    }
    return crc;
}

}  // namespace qv
