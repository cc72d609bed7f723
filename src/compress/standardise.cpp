/*
 * Maps a state or unit text to its standard form through an ASCII-folded map lookup, and folds
 * only when the text holds an uppercase ASCII letter.
 */
#include "compress/standardise.hpp"

#include "compress/ascii_fold.hpp"

namespace qv {
namespace {

constexpr size_t kStackFold = 128;

std::string_view found_or(const StringMap<std::string>& map, std::string_view key, std::string_view text) {
    auto it = map.find(key);
    return it == map.end() ? text : std::string_view(it->second);
}

}  // namespace

std::string_view standardise_text(const StringMap<std::string>& map, std::string_view text) {
    if (map.empty()) return text;
    // Text with no uppercase letter is already folded and is looked up as it is, with no copy.
    if (!has_ascii_upper(text)) return found_or(map, text, text);
    if (text.size() <= kStackFold) {
        char buf[kStackFold];
        ascii_fold_into(text, buf);
        // buf dies on return, but found_or returns either the map's value or the original text,
        // never a view of buf.
        return found_or(map, std::string_view(buf, text.size()), text);
    }
    std::string folded(text);
    ascii_fold_into(text, folded.data());
    return found_or(map, folded, text);
}

}  // namespace qv
