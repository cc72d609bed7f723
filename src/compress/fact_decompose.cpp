/*
 * Splits compact fact text into the header's time text, a signature in which the time and the
 * reading values are replaced by markers, and the list of replaced texts. fact_decompose works in
 * place, and put_value reuses the strings already held in out.vals so that repeated calls allocate
 * less. decompose_layout then serialises the result as length-prefixed big-endian fields.
 */
#include "compress/fact_decompose.hpp"

#include <cstdint>

#include "common/bytes.hpp"
#include "common/utf8.hpp"

namespace qv {
namespace {

constexpr size_t npos = std::string_view::npos;

// Sets the next value, reusing a string left from an earlier decomposition.
void put_value(std::vector<std::string>& vals, size_t& used, std::string_view v) {
    if (used < vals.size())
        vals[used].assign(v);
    else
        vals.emplace_back(v);
    ++used;
}

bool fits_u32(size_t n) { return n <= 0xFFFFFFFFu; }

}  // namespace

bool fact_decompose(std::string_view text, DecomposedFact& out) {
    out.ts.clear();
    out.sig.clear();
    size_t used = 0;

    // Only the first ';' counts.
    if (size_t semi = text.find(';'); semi != npos) text.remove_prefix(semi + 1);
    const size_t bar = text.find('|');
    if (bar == npos) {
        out.vals.clear();
        return false;
    }
    const std::string_view header = text.substr(0, bar);
    // rfind makes the time text whatever follows the header's last '.', so an id or state holding
    // a '.' stays in the signature.
    const size_t dot = header.rfind('.');
    if (dot == npos) {
        out.vals.clear();
        return false;
    }
    out.ts.assign(header.substr(dot + 1));
    out.sig.reserve(text.size() + kTsMarker.size());
    out.sig.append(header.substr(0, dot)).append(1, '.').append(kTsMarker).append(1, '|');

    size_t pos = bar + 1;
    bool first = true;
    // The <= lets a piece that runs to the very end be visited; pos then becomes size + 1 and the
    // loop stops.
    while (pos <= text.size()) {
        size_t end = text.find('|', pos);
        if (end == npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end + 1;
        // Empty pieces, which come from "||" or a trailing '|', are skipped and leave no separator
        // behind.
        if (piece.empty()) continue;
        if (!first) out.sig += '|';
        first = false;
        const size_t gt = piece.find('>');
        const size_t colon = gt == npos ? npos : piece.rfind(':');
        // Pieces with no '>' or whose last ':' comes before the '>' (such as "a:b>c") go into the
        // signature unchanged.
        if (colon == npos || colon < gt) {
            out.sig += piece;
            continue;
        }
        // Example: "t1>ok.C:1a" yields the values "ok.C" and "1a" and the signature piece "t1>"
        // marker ":" marker.
        put_value(out.vals, used, piece.substr(gt + 1, colon - gt - 1));
        put_value(out.vals, used, piece.substr(colon + 1));
        out.sig.append(piece.substr(0, gt + 1));
        out.sig += kValueMarker;
        out.sig += ':';
        out.sig += kValueMarker;
    }
    // The signature always ends in '|', whether or not the text did.
    out.sig += '|';
    out.vals.resize(used);
    return true;
}

std::optional<DecomposedFact> fact_decompose(std::string_view text) {
    DecomposedFact d;
    if (!fact_decompose(text, d)) return std::nullopt;
    return d;
}

std::optional<std::string> decompose_layout(std::string_view text) {
    if (!utf8_valid(text)) return std::nullopt;
    DecomposedFact d;
    if (!fact_decompose(text, d)) return std::nullopt;
    if (!fits_u32(d.ts.size()) || !fits_u32(d.sig.size()) || !fits_u32(d.vals.size())) return std::nullopt;
    std::string out;
    out.reserve(2 * text.size() + 64);
    put_u32(out, static_cast<uint32_t>(d.ts.size()));
    put_u32(out, static_cast<uint32_t>(d.sig.size()));
    put_u32(out, static_cast<uint32_t>(d.vals.size()));
    out += d.ts;
    out += d.sig;
    for (const std::string& v : d.vals) {
        if (!fits_u32(v.size())) return std::nullopt;
        put_u32(out, static_cast<uint32_t>(v.size()));
        out += v;
    }
    return out;
}

}  // namespace qv
