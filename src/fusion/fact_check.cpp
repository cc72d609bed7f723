#include "fusion/fact_check.hpp"

#include <cstring>

#include "fusion/template_fill.hpp"
#include "packet/crc.hpp"

namespace qv {

namespace {

constexpr std::string_view kTsMark = "{TS}";
constexpr char kValueMark = '\x01';

// The CRC over many short pieces: they are gathered in a small buffer and
// folded eight bytes at a time, which a byte-wise CRC per piece cannot do.
// Inserted pieces (time, values) are copied byte by byte and checked for
// 0x01 on the way, as they are short.
class CrcStream {
public:
    void put(std::string_view piece) noexcept {
        if (!fits(piece)) return;
        std::memcpy(buf_ + n_, piece.data(), piece.size());
        n_ += piece.size();
    }
    // False when the piece holds 0x01.
    bool put_inserted(std::string_view piece) noexcept {
        if (!fits(piece)) return std::memchr(piece.data(), kValueMark, piece.size()) == nullptr;
        char* d = buf_ + n_;
        bool marked = false;
        for (char c : piece) {
            marked |= c == kValueMark;
            *d++ = c;
        }
        n_ += piece.size();
        return !marked;
    }
    uint8_t done() noexcept {
        flush();
        return crc_;
    }

private:
    // True when the piece is to be copied into the buffer; a piece as large
    // as the buffer goes straight into the CRC instead.
    bool fits(std::string_view piece) noexcept {
        if (piece.size() <= sizeof buf_ - n_) return true;
        flush();
        if (piece.size() < sizeof buf_) return true;
        crc_ = crc8(piece.data(), piece.size(), 0x07, crc_);
        return false;
    }
    void flush() noexcept {
        crc_ = crc8(buf_, n_, 0x07, crc_);
        n_ = 0;
    }
    char buf_[512];
    size_t n_ = 0;
    uint8_t crc_ = 0;
};

// The literal fill, for a time or value that carries 0x01 itself (the next
// search would then hit the inserted byte) or a signature short of placeholders.
std::optional<uint8_t> check_of_literal_fill(std::string_view sig, std::string_view ts, const Values& values) {
    std::optional<std::string> text = template_fill(sig, ts, values);
    if (!text) return std::nullopt;
    return crc8_smbus(text->data(), text->size());
}

}  // namespace

uint8_t fact_check_text(std::string_view text) noexcept { return crc8_smbus(text.data(), text.size()); }

std::optional<uint8_t> fact_check_filled(std::string_view sig, std::string_view ts, const Values& values) {
    const size_t ts_at = sig.find(kTsMark);
    if (ts_at == std::string_view::npos) return std::nullopt;

    // The same walk as the fill: signature pieces between the placeholders,
    // the time where "{TS}" stood, each value where its 0x01 stood. Should an
    // inserted piece hold 0x01 or the placeholders run out, the literal rule
    // decides instead.
    CrcStream crc;
    const char* const s = sig.data();
    const size_t n = sig.size();
    size_t pos = 0;
    bool ts_done = false;
    for (const std::string& v : values) {
        size_t at = pos;
        while (at < n && s[at] != kValueMark) ++at;
        if (at == n) return check_of_literal_fill(sig, ts, values);
        if (!ts_done && at > ts_at) {
            crc.put(sig.substr(pos, ts_at - pos));
            if (!crc.put_inserted(ts)) return check_of_literal_fill(sig, ts, values);
            pos = ts_at + kTsMark.size();
            ts_done = true;
        }
        crc.put(sig.substr(pos, at - pos));
        if (!crc.put_inserted(v)) return check_of_literal_fill(sig, ts, values);
        pos = at + 1;
    }
    if (!ts_done) {
        crc.put(sig.substr(pos, ts_at - pos));
        if (!crc.put_inserted(ts)) return check_of_literal_fill(sig, ts, values);
        pos = ts_at + kTsMark.size();
    }
    crc.put(sig.substr(pos));
    return crc.done();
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
