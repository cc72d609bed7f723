#include "fusion/template_fill.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qv {

namespace {

// The rule taken literally, for times or values that carry 0x01 themselves.
// Everything before the last replacement holds no 0x01 (that replacement hit
// the earliest one), so each search may start where the last one hit.
std::optional<std::string> fill_literal(std::string_view sig, size_t ts_at, std::string_view ts,
                                        const Values& values) {
    std::string text(sig);
    text.replace(ts_at, kTsMarker.size(), ts);
    size_t from = 0;
    for (const std::string& v : values) {
        const size_t at = text.find(kValueMarker, from);
        if (at == std::string::npos) return std::nullopt;
        text.replace(at, 1, v);
        from = at;
    }
    return text;
}

// Writes the pieces into a buffer sized for the worst case. Times and values
// are short: copied byte by byte and checked on the way.
struct BufferSink {
    char* w;
    void piece(std::string_view t) noexcept {
        std::memcpy(w, t.data(), t.size());
        w += t.size();
    }
    bool inserted(std::string_view t) noexcept {
        // A local, since every byte stored through a char pointer could alias a member.
        char* d = w;
        bool marked = false;
        for (char c : t) {
            marked |= c == kValueMarker;
            *d++ = c;
        }
        w = d;
        return !marked;
    }
};

}  // namespace

// A plain forward scan, eight bytes at a time: a byte of w ^ 0x0101.. is zero
// exactly where w holds 0x01, and the lowest flagged byte is always a true one.
size_t find_value_mark(const char* s, size_t from, size_t n) noexcept {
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
    while (i < n && s[i] != kValueMarker) ++i;
    return i;
}

std::optional<std::string> template_fill(std::string_view sig, std::string_view ts, const Values& values) {
    size_t value_bytes = 0;
    for (const std::string& v : values) value_bytes += v.size();
    std::string out(sig.size() + ts.size() + value_bytes, '\0');
    BufferSink sink{out.data()};
    switch (template_fill_walk(sig, ts, values, sink)) {
        case FillWalk::kNoTimeMark: return std::nullopt;
        case FillWalk::kLiteral: return fill_literal(sig, sig.find(kTsMarker), ts, values);
        case FillWalk::kDone: break;
    }
    out.resize(static_cast<size_t>(sink.w - out.data()));
    return out;
}

}  // namespace qv
