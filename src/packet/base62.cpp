/*
 * Converts signed 64-bit integers to and from base62 text through a digit string and its reverse
 * lookup table.
 */
#include "packet/base62.hpp"

#include <array>

namespace qv {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    // Every byte that is not a digit maps to -1.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(kDigits[i])] = static_cast<int8_t>(i);
    return t;
}();

}  // namespace

int b62_digit(char c) noexcept { return kValue[static_cast<unsigned char>(c)]; }

size_t b62_encode(int64_t value, char* buf) noexcept {
    if (value == 0) {
        buf[0] = '0';
        return 1;
    }
    // Negating in unsigned arithmetic gives the magnitude even for the most negative value, whose
    // magnitude is 2^63.
    uint64_t m = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // 62^11 exceeds 2^64, so 11 digits always suffice; they are collected least significant first
    // and then reversed, so 62 gives "10".
    char tmp[11];
    size_t n = 0;
    while (m != 0) {
        tmp[n++] = kDigits[m % 62];
        m /= 62;
    }
    size_t len = 0;
    if (value < 0) buf[len++] = '-';
    while (n) buf[len++] = tmp[--n];
    return len;
}

bool b62_decode(std::string_view text, int64_t& value, B62Range range) noexcept {
    value = 0;
    if (text.empty()) return false;
    bool neg = text[0] == '-';
    if (neg) text.remove_prefix(1);
    if (text.empty()) return false;
    // A negative result may reach magnitude 2^63; the test below refuses any step where acc*62+d
    // would pass the limit.
    const uint64_t limit = neg ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
    uint64_t acc = 0;
    for (char c : text) {
        int d = b62_digit(c);
        if (d < 0) return false;
        if (range == B62Range::kChecked && acc > (limit - static_cast<uint64_t>(d)) / 62) return false;
        acc = acc * 62 + static_cast<uint64_t>(d);
    }
    value = static_cast<int64_t>(neg ? uint64_t(0) - acc : acc);
    return true;
}

}  // namespace qv
