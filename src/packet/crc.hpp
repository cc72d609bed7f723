#pragma once
// MSB-first CRCs without reflection or final XOR, for any polynomial and
// initial value. CRC-16/CCITT-FALSE (0x1021, 0xFFFF) guards every packet and
// CRC-8 with polynomial 0x07 checks its body or fact; both take sliced table
// paths, other parameters run bit by bit. Without a final XOR a CRC continues
// over pieces: pass the CRC so far as the initial value.
#include <cstddef>
#include <cstdint>

namespace qv {

uint16_t crc16(const void* data, size_t len, uint16_t poly, uint16_t init) noexcept;
uint8_t crc8(const void* data, size_t len, uint8_t poly, uint8_t init) noexcept;

inline uint16_t crc16_ccitt_false(const void* data, size_t len) noexcept { return crc16(data, len, 0x1021, 0xFFFF); }
inline uint8_t crc8_smbus(const void* data, size_t len) noexcept { return crc8(data, len, 0x07, 0x00); }

}  // namespace qv
