#include "fusion/template_fill.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/template_marks.hpp"

namespace qv {

namespace {

// Local names for the shared marks.
constexpr std::string_view kTsMark = kTsMarker;
constexpr char kValueMark = kValueMarker;

// The rule taken literally, for times or values that carry 0x01 themselves.
// Everything before the last replacement holds no 0x01 (that replacement hit
// the earliest one), so each search may start where the last one hit.
std::optional<std::string> fill_literal(std::string_view sig, size_t ts_at, std::string_view ts,
                                        const Values& values) {
    std::string text(sig);
    text.replace(ts_at, kTsMark.size(), ts);
    size_t from = 0;
    for (const std::string& v : values) {
        const size_t at = text.find(kValueMark, from);
        if (at == std::string::npos) return std::nullopt;
        text.replace(at, 1, v);
        from = at;
    }
    return text;
}

// The position of the first 0x01 at or after from, or n. A plain forward
// scan, eight bytes at a time: a byte of w ^ 0x0101.. is zero exactly where w
// holds 0x01, and the lowest flagged byte is always a true one.
size_t find_mark(const char* s, size_t from, size_t n) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            w ^= kOnes;
            const uint64_t zero = (w - kOnes) & ~w & kHighs;
            if (zero != 0) return i + static_cast<size_t>(std::countr_zero(zero) / 8);
        }
    }
    while (i < n && s[i] != kValueMark) ++i;
    return i;
}

}  // namespace

std::optional<std::string> template_fill(std::string_view sig, std::string_view ts, const Values& values) {
    const size_t ts_at = sig.find(kTsMark);
    if (ts_at == std::string_view::npos) return std::nullopt;

    // While no inserted byte is 0x01, the searches meet the signature's own
    // placeholders in order: one pass over the signature into one buffer sized
    // for the worst case. Times and values are copied byte by byte (they are
    // short) and checked on the way; should one carry 0x01, or the signature
    // run out of placeholders, the literal rule decides instead.
    size_t value_bytes = 0;
    for (const std::string& v : values) value_bytes += v.size();
    std::string out(sig.size() + ts.size() + value_bytes, '\0');
    char* w = out.data();
    bool marked = false;
    auto put_inserted = [&w, &marked](std::string_view t) noexcept {
        // Locals, since every byte stored through a char pointer could alias them.
        char* d = w;
        bool m = false;
        for (char c : t) {
            m |= c == kValueMark;
            *d++ = c;
        }
        w = d;
        marked |= m;
    };
    const char* const s = sig.data();
    auto put_sig = [&w, s](size_t from, size_t to) noexcept {
        std::memcpy(w, s + from, to - from);
        w += to - from;
    };

    size_t pos = 0;
    bool ts_done = false;
    for (const std::string& v : values) {
        const size_t at = find_mark(s, pos, sig.size());
        if (at == sig.size()) return fill_literal(sig, ts_at, ts, values);
        if (!ts_done && at > ts_at) {
            put_sig(pos, ts_at);
            put_inserted(ts);
            pos = ts_at + kTsMark.size();
            ts_done = true;
        }
        put_sig(pos, at);
        put_inserted(v);
        pos = at + 1;
    }
    if (!ts_done) {
        put_sig(pos, ts_at);
        put_inserted(ts);
        pos = ts_at + kTsMark.size();
    }
    put_sig(pos, sig.size());
    if (marked) return fill_literal(sig, ts_at, ts, values);
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

}  // namespace qv
