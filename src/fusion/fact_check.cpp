#include "fusion/fact_check.hpp"

#include <cstring>

#include "fusion/template_fill.hpp"
#include "packet/crc.hpp"

namespace qv {

namespace {

constexpr std::string_view kTsMark = "{TS}";
constexpr char kValueMark = '\x01';

uint8_t crc_more(uint8_t crc, std::string_view piece) noexcept { return crc8(piece.data(), piece.size(), 0x07, crc); }

bool holds_mark(std::string_view t) noexcept { return std::memchr(t.data(), kValueMark, t.size()) != nullptr; }

// The literal fill, for a time or value that carries 0x01 itself (the next
// search would then hit the inserted byte) or a signature short of placeholders.
std::optional<uint8_t> check_of_literal_fill(std::string_view sig, std::string_view ts, const Values& values) {
    std::optional<std::string> text = template_fill(sig, ts, values);
    if (!text) return std::nullopt;
    return fact_check_text(*text);
}

}  // namespace

uint8_t fact_check_text(std::string_view text) noexcept { return crc8_smbus(text.data(), text.size()); }

std::optional<uint8_t> fact_check_filled(std::string_view sig, std::string_view ts, const Values& values) {
    const size_t ts_at = sig.find(kTsMark);
    if (ts_at == std::string_view::npos) return std::nullopt;
    if (holds_mark(ts)) return check_of_literal_fill(sig, ts, values);

    // The same walk as the fill: signature pieces between the placeholders,
    // the time where "{TS}" stood, each value where its 0x01 stood.
    uint8_t crc = 0;
    size_t pos = 0;
    bool ts_done = false;
    const char* const s = sig.data();
    for (const std::string& v : values) {
        const void* hit = std::memchr(s + pos, kValueMark, sig.size() - pos);
        if (hit == nullptr || holds_mark(v)) return check_of_literal_fill(sig, ts, values);
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s);
        if (!ts_done && at > ts_at) {
            crc = crc_more(crc, sig.substr(pos, ts_at - pos));
            crc = crc_more(crc, ts);
            pos = ts_at + kTsMark.size();
            ts_done = true;
        }
        crc = crc_more(crc, sig.substr(pos, at - pos));
        crc = crc_more(crc, v);
        pos = at + 1;
    }
    if (!ts_done) {
        crc = crc_more(crc, sig.substr(pos, ts_at - pos));
        crc = crc_more(crc, ts);
        pos = ts_at + kTsMark.size();
    }
    return crc_more(crc, sig.substr(pos));
}

std::optional<uint8_t> fact_check_after_encode(const Registries& registries, uint32_t aid, uint32_t tid,
                                               std::string_view sig, std::string_view ts) {
    const auto reg = registries.find(aid);
    if (reg == registries.end()) return std::nullopt;
    const auto vals = reg->second.last_vals.find(tid);
    if (vals == reg->second.last_vals.end()) return std::nullopt;
    return fact_check_filled(sig, ts, vals->second);
}

}  // namespace qv
