#pragma once
// The receiver's fill-back rule written out plainly, as an oracle for the
// library's faster template fill and for decomposition round trips: "{TS}"
// first, then each value into the first 0x01 still in the text, every search
// from the start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

// None when the signature has no "{TS}" or runs out of 0x01 bytes.
inline std::optional<std::string> fill_back(std::string_view ts, std::string sig,
                                            const std::vector<std::string>& vals) {
    const size_t at = sig.find("{TS}");
    if (at == std::string::npos) return std::nullopt;
    sig.replace(at, 4, ts);
    for (const auto& v : vals) {
        const size_t p = sig.find('\x01');
        if (p == std::string::npos) return std::nullopt;
        sig.replace(p, 1, v);
    }
    return sig;
}

// Fill-back gives the text back when, after any ";" prefix, it has no 0x01 and
// no "{TS}" of its own, a non-empty body, no empty piece and a closing "|".
inline bool fills_back(std::string_view text) {
    if (const size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);
    const size_t bar = text.find('|');
    return bar != std::string_view::npos && bar + 1 < text.size() && text.back() == '|' &&
           text.find('\x01') == std::string_view::npos && text.find("{TS}") == std::string_view::npos &&
           text.find("||") == std::string_view::npos;
}

}  // namespace qv_test
