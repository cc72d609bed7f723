#include "fusion/template_fill.hpp"

#include <cstring>

namespace qv {

namespace {

constexpr std::string_view kTsMark = "{TS}";
constexpr char kValueMark = '\x01';

// Plain forward scans: the texts are a few bytes to a few dozen, too short for
// a library call to pay off.
size_t find_mark(const char* s, size_t from, size_t n) noexcept {
    for (size_t i = from; i < n; ++i)
        if (s[i] == kValueMark) return i;
    return n;
}
bool has_mark(std::string_view s) noexcept {
    bool any = false;
    for (char c : s) any |= c == kValueMark;
    return any;
}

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

}  // namespace

std::optional<std::string> template_fill(std::string_view sig, std::string_view ts, const Values& values) {
    const size_t ts_at = sig.find(kTsMark);
    if (ts_at == std::string_view::npos) return std::nullopt;

    size_t value_bytes = 0;
    bool plain = !has_mark(ts);
    for (const std::string& v : values) {
        value_bytes += v.size();
        plain = plain && !has_mark(v);
    }
    if (!plain) return fill_literal(sig, ts_at, ts, values);

    // No inserted byte is 0x01, so the searches meet the signature's own
    // placeholders in order: one pass over the signature into one buffer
    // sized for the worst case and trimmed at the end.
    std::string out(sig.size() + ts.size() + value_bytes, '\0');
    char* w = out.data();
    auto put = [&w](const char* p, size_t n) noexcept {
        if (n != 0) std::memcpy(w, p, n);  // an empty time may come without a pointer
        w += n;
    };
    const char* const s = sig.data();
    size_t pos = 0;
    bool ts_done = false;
    for (const std::string& v : values) {
        const size_t at = find_mark(s, pos, sig.size());
        if (at == sig.size()) return std::nullopt;
        if (!ts_done && at > ts_at) {
            put(s + pos, ts_at - pos);
            put(ts.data(), ts.size());
            pos = ts_at + kTsMark.size();
            ts_done = true;
        }
        put(s + pos, at - pos);
        put(v.data(), v.size());
        pos = at + 1;
    }
    if (!ts_done) {
        put(s + pos, ts_at - pos);
        put(ts.data(), ts.size());
        pos = ts_at + kTsMark.size();
    }
    put(s + pos, sig.size() - pos);
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

}  // namespace qv
