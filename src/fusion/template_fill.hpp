#pragma once
// Rebuilding a fact text from a template: the time replaces the first "{TS}",
// then each value in turn replaces the earliest 0x01 byte of the text built so
// far (so a 0x01 inside the time or an earlier value is hit before the
// signature's own placeholders).
#include <optional>
#include <string>
#include <string_view>

#include "common/template_marks.hpp"
#include "fusion/aid_registry.hpp"

namespace qv {

// None when the signature has no "{TS}" or the text runs out of 0x01 bytes
// before the values do. Placeholders left over stay in the text.
std::optional<std::string> template_fill(std::string_view sig, std::string_view ts, const Values& values);

// The position of the first 0x01 in s at or after from, or n.
size_t find_value_mark(const char* s, size_t from, size_t n) noexcept;

enum class FillWalk { kDone, kNoTimeMark, kLiteral };

// The fill in one pass, for callers that consume its text piece by piece:
// sink.piece(text) gets each stretch of the signature and sink.inserted(text)
// the time and each value, in text order; inserted returns false when its text
// holds 0x01. While no inserted text does, the searches of the rule meet the
// signature's own placeholders in order, so the pieces are the filled text.
// kLiteral when an inserted text held 0x01 or the placeholders ran out: only
// template_fill, which then takes the rule literally, gives the text.
template <class Sink>
FillWalk template_fill_walk(std::string_view sig, std::string_view ts, const Values& values, Sink& sink) {
    const size_t ts_at = sig.find(kTsMarker);
    if (ts_at == std::string_view::npos) return FillWalk::kNoTimeMark;
    const char* const s = sig.data();
    size_t pos = 0;
    bool ts_done = false;
    for (const std::string& v : values) {
        const size_t at = find_value_mark(s, pos, sig.size());
        if (at == sig.size()) return FillWalk::kLiteral;
        if (!ts_done && at > ts_at) {
            sink.piece(sig.substr(pos, ts_at - pos));
            if (!sink.inserted(ts)) return FillWalk::kLiteral;
            pos = ts_at + kTsMarker.size();
            ts_done = true;
        }
        sink.piece(sig.substr(pos, at - pos));
        if (!sink.inserted(v)) return FillWalk::kLiteral;
        pos = at + 1;
    }
    if (!ts_done) {
        sink.piece(sig.substr(pos, ts_at - pos));
        if (!sink.inserted(ts)) return FillWalk::kLiteral;
        pos = ts_at + kTsMarker.size();
    }
    sink.piece(sig.substr(pos));
    return FillWalk::kDone;
}

}  // namespace qv
