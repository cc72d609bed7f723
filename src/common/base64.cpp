/*
 * Encodes base64 in two alphabets and decodes it strictly, through shared helpers. Each encoder
 * passes its alphabet and padding choice to encode. Each decoder handles padding first; then
 * decode_core sizes the output and decode_into converts groups through a 256-entry reverse table
 * built at compile time. On a failed decode the string is cut back to its length before the call,
 * so an appending caller keeps what it already had.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace qv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte maps to its 6-bit value, or to -1 when it is outside the alphabet, so a bad character
// can be found with one sign test.
constexpr std::array<int8_t, 256> make_table(const char* alphabet) {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kStdDec = make_table(kStd);
constexpr auto kUrlDec = make_table(kUrl);

void encode(std::string_view in, std::string& out, const char* alpha, bool pad) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    size_t full = n / 3;
    size_t start = out.size();
    // Room is made for the padded size and trimmed at the end. Example: 5 bytes reserve (5+2)/3*4
    // = 8 characters; unpadded, only 7 are used.
    out.resize(start + (n + 2) / 3 * 4);
    char* o = out.data() + start;
    for (size_t i = 0; i < full; ++i, p += 3) {
        uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = alpha[(v >> 6) & 63];
        *o++ = alpha[v & 63];
    }
    size_t rest = n % 3;
    if (rest == 1) {
        uint32_t v = uint32_t(p[0]) << 16;
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        if (pad) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (rest == 2) {
        uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = alpha[(v >> 6) & 63];
        if (pad) *o++ = '=';
    }
    out.resize(static_cast<size_t>(o - out.data()));
}

// Decodes groups of the alphabet; `in` holds no padding and its length is not
// 1 more than a multiple of 4 (the callers check). Canonical: the bits
// left over in a final partial group must be zero.
bool decode_into(std::string_view in, char* o, const std::array<int8_t, 256>& table) {
    const size_t n = in.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
        // Valid values fit in 6 bits, so the OR of all four is negative only when one of them is
        // -1.
        if ((a | b | c | d) < 0) return false;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    size_t rest = n - i;
    if (rest == 2) {
        int a = table[p[i]], b = table[p[i + 1]];
        // Two characters carry 12 bits, of which 8 are data. The low 4 bits of b must be zero, so
        // each byte string has exactly one accepted encoding.
        if ((a | b) < 0 || (b & 0x0F) != 0) return false;
        *o++ = static_cast<char>((a << 2) | (b >> 4));
    } else if (rest == 3) {
        int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]];
        if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
        *o++ = static_cast<char>((a << 2) | (b >> 4));
        *o++ = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
    }
    return true;
}

bool decode_core(std::string_view in, std::string& out, const std::array<int8_t, 256>& table) {
    size_t n = in.size();
    // A single leftover character holds only 6 bits, too few for a byte, so such lengths are
    // refused.
    if (n % 4 == 1) return false;
    size_t start = out.size();
    // Each full group gives 3 bytes, and a partial group of r characters gives r-1. Example: 10
    // characters give 2*3 + 1 = 7 bytes.
    out.resize(start + n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0));
    return decode_into(in, out.data() + start, table);
}

}  // namespace

void base64_std_encode(std::string_view in, std::string& out) { encode(in, out, kStd, true); }
void base64url_encode(std::string_view in, std::string& out) { encode(in, out, kUrl, false); }
std::string base64_std_encode(std::string_view in) {
    std::string s;
    encode(in, s, kStd, true);
    return s;
}
std::string base64url_encode(std::string_view in) {
    std::string s;
    encode(in, s, kUrl, false);
    return s;
}

bool base64_std_decode(std::string_view in, std::string& out) {
    if (in.size() % 4 != 0) return false;
    size_t pad = 0;
    // At most two trailing '=' are stripped. Any other '=' stays in the body as a non-alphabet
    // character and fails the decode.
    if (!in.empty() && in.back() == '=') {
        pad = 1;
        if (in.size() >= 2 && in[in.size() - 2] == '=') pad = 2;
    }
    std::string_view body = in.substr(0, in.size() - pad);
    size_t start = out.size();
    if (!decode_core(body, out, kStdDec)) {
        out.resize(start);
        return false;
    }
    return true;
}

bool base64url_decode_groups(std::string_view in, char* out) {
    return in.size() % 4 == 0 && decode_into(in, out, kUrlDec);
}

// URL-safe input carries no padding, so its length need not be a multiple of 4, but any '=' is
// refused.
bool base64url_decode(std::string_view in, std::string& out) {
    size_t start = out.size();
    if (!decode_core(in, out, kUrlDec)) {
        out.resize(start);
        return false;
    }
    return true;
}

}  // namespace qv
