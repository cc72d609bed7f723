#include "fusion/fact_check.hpp"

#include <cstring>

#include "fusion/template_fill.hpp"
#include "packet/crc.hpp"

namespace qv {

namespace {

// The CRC over the fill's many short pieces (a sink of template_fill_walk):
// they are gathered in a small buffer and folded eight bytes at a time, which
// a byte-wise CRC per piece cannot do. Inserted pieces (time, values) are
// copied byte by byte and checked for 0x01 on the way, as they are short.
class CrcStream {
public:
    void piece(std::string_view piece) noexcept {
        if (!fits(piece)) return;
        std::memcpy(buf_ + n_, piece.data(), piece.size());
        n_ += piece.size();
    }
    // False when the piece holds 0x01.
    bool inserted(std::string_view piece) noexcept {
        if (!fits(piece)) return std::memchr(piece.data(), kValueMarker, piece.size()) == nullptr;
        char* d = buf_ + n_;
        bool marked = false;
        for (char c : piece) {
            marked |= c == kValueMarker;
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
    CrcStream crc;
    switch (template_fill_walk(sig, ts, values, crc)) {
        case FillWalk::kNoTimeMark: return std::nullopt;
        case FillWalk::kLiteral: return check_of_literal_fill(sig, ts, values);
        case FillWalk::kDone: break;
    }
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
