/*
 * Encodes unit texts piece by piece, with each '/'-separated piece coded on its own. Each piece is
 * trimmed and its trailing digits are split off. Any leading number is parsed, folded into a
 * G/M/k/da symbol when it divides evenly, and written through encode_number; the symbol plus the
 * text after the number is then standardised through the unit map. number_prefix_length finds
 * where a number ends and number_value reads it, with decimal_magnitude deciding only the
 * direction of an overflow.
 */
#include "compress/unit_code.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "compress/ascii_fold.hpp"
#include "compress/number_text.hpp"
#include "compress/standardise.hpp"
#include "common/white_space.hpp"

namespace qv {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of an unsigned number text that is not zero: the
// value lies in [10^(m-1), 10^m). Only its sign matters to the caller, which
// meets it for values beyond the double range.
int64_t decimal_magnitude(std::string_view s) noexcept {
    // Example: "0.05e3" has no nonzero integer digit, the fraction's leading 0 gives m = -1, and
    // then 5 is seen; the exponent 3 makes m = 2, and 50 lies in [10, 100).
    size_t i = 0;
    int64_t m = 0;
    bool seen_nonzero = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        if (seen_nonzero || s[i] != '0') {
            seen_nonzero = true;
            ++m;
        }
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i) {
            if (seen_nonzero) continue;
            if (s[i] == '0')
                --m;
            else
                seen_nonzero = true;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        constexpr int64_t kCap = int64_t(1) << 50;  // far beyond any digit count of a 32-bit-sized text
        int64_t e = 0;
        // Capping at each step keeps e * 10 within int64 however long the exponent text is.
        for (; i < s.size() && is_digit(s[i]); ++i) e = std::min(kCap, e * 10 + (s[i] - '0'));
        m += neg ? -e : e;
    }
    return m;
}

struct Symbol {
    double factor;
    std::string_view text;
};
// Largest factor first, so 5e9 becomes 5 with G rather than 5000 with M.
constexpr Symbol kSymbols[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {10, "da"}};

// Appends standardise(sym + rest); short compositions stay on the stack.
void append_standardised(const StringMap<std::string>& map, std::string_view sym, std::string_view rest,
                         std::string& out) {
    if (sym.empty()) {
        out += standardise_text(map, rest);
        return;
    }
    constexpr size_t kStack = 128;
    const size_t n = sym.size() + rest.size();
    if (n <= kStack) {
        char buf[kStack];
        sym.copy(buf, sym.size());
        rest.copy(buf + sym.size(), rest.size());
        // standardise_text may return a view of buf, so the result is appended before buf goes out
        // of scope.
        out += standardise_text(map, std::string_view(buf, n));
        return;
    }
    std::string joined;
    joined.reserve(n);
    joined.append(sym).append(rest);
    // As above, the view may point into joined, so it is appended while joined still lives.
    out += standardise_text(map, joined);
}

void encode_piece(const Compressor& c, std::string_view piece, std::string& out) {
    piece = trim_white_space(piece);
    // Example: "kWh2" splits into rest "kWh" and digits "2". An all-digit piece such as "100"
    // leaves rest empty, so nlen is 0 and "100" follows an empty standardised unit.
    size_t cut = piece.size();
    while (cut > 0 && is_digit(piece[cut - 1])) --cut;
    const std::string_view rest = piece.substr(0, cut);
    const std::string_view digits = piece.substr(cut);

    const size_t nlen = number_prefix_length(rest);
    // With no leading number the whole rest is standardised, and no ',' is written.
    if (nlen == 0) {
        out += standardise_text(c.unit_map, rest);
        out += digits;
        return;
    }
    double v = number_value(rest.substr(0, nlen));
    const std::string_view after = rest.substr(nlen);
    std::string_view sym;
    for (const Symbol& s : kSymbols) {
        // !(v >= factor) also skips NaN and every negative value, so negatives never take a
        // symbol.
        if (!(v >= s.factor)) continue;
        const double q = v / s.factor;
        // Example: 5000 / 1e9 and 5000 / 1e6 are not whole, but 5000 / 1e3 is 5, so "5000W" writes
        // 5, and "kW" is looked up.
        if (std::fabs(q - std::round(q)) <= 1e-12) {
            sym = s.text;
            v = q;
            break;
        }
    }
    // Whole values of magnitude 1 or more are written unscaled; fractions and values below 1, such
    // as 0.5, are multiplied by c.scale. Infinity fails the test because inf - inf is NaN, and
    // number_integer then gives 0.
    const bool whole = std::fabs(v) >= 1 && std::fabs(v - std::trunc(v)) <= 1e-12;
    encode_number(v, c.scale, !whole, out);
    out += ',';
    append_standardised(c.unit_map, sym, after, out);
    out += digits;
}

}  // namespace

size_t number_prefix_length(std::string_view s) noexcept {
    const size_t n = s.size();
    size_t i = 0, last = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // Only "inf", "infinity" and "nan" are accepted: "info" gives 3, and "in" or "na" gives 0.
    if (i < n && (ascii_lower(s[i]) == 'i' || ascii_lower(s[i]) == 'n')) {
        const std::string_view word = ascii_lower(s[i]) == 'i' ? "infinity" : "nan";
        // "inf" and "infinity" (or "nan") are the accepting lengths.
        for (size_t k = 0; k < word.size() && i + k < n && ascii_lower(s[i + k]) == word[k]; ++k)
            if (k + 1 == 3 || k + 1 == 8) last = i + k + 1;
        return last;
    }
    size_t int_digits = 0, frac_digits = 0;
    for (; i < n && is_digit(s[i]); ++i) ++int_digits;
    // Both "1." and ".5" count as numbers, but a lone "." returns 0.
    if (int_digits) last = i;
    if (i < n && s[i] == '.') {
        for (++i; i < n && is_digit(s[i]); ++i) ++frac_digits;
        if (int_digits + frac_digits) last = i;
    }
    if (int_digits + frac_digits == 0) return 0;
    // An exponent with no digits is left out of the prefix, so "2e" and "2e+" both give 1.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        for (; i < n && is_digit(s[i]); ++i) ++exp_digits;
        if (exp_digits) last = i;
    }
    return last;
}

double number_value(std::string_view number) noexcept {
    bool neg = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
        neg = number[0] == '-';
        number.remove_prefix(1);
    }
    // from_chars is locale independent, reads the same grammar once the sign is
    // off, and allocates nothing.
    double v = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
    // On out of range from_chars leaves v unchanged, so v's value is not used; the magnitude's
    // sign picks infinity for too large and 0 for too small.
    if (res.ec == std::errc::result_out_of_range)
        v = decimal_magnitude(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -v : v;
}

void encode_unit(const Compressor& c, std::string_view u, std::string& out) {
    // "unknown" is matched exactly and is case-sensitive.
    if (u.empty() || u == "unknown") {
        out += 'Z';
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = u.find('/', start);
        // Every piece is encoded, including empty ones, so "a//b" codes an empty middle piece.
        encode_piece(c, u.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
                     out);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
}

}  // namespace qv
