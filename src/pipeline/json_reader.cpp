#include "pipeline/json_reader.hpp"

#include <algorithm>
#include <new>

namespace qv {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// simdjson refuses a non-empty container nested kParserDepth levels deep but
// lets an empty one through at that level (it never descends into it). The
// parser stops everything deeper than that; the walk below catches the empty
// container one level past the limit.
constexpr size_t kParserDepth = kJsonMaxDepth + 1;

// Documents above this size are parsed with a parser of their own so a thread
// does not keep their buffers.
constexpr size_t kThreadParserMaxBytes = size_t(1) << 20;

struct ThreadParser {
    simdjson::dom::parser parser;
    bool in_use = false;
    ThreadParser() {
        // An allocation failure here only leaves the parser to size itself on
        // first use; the depth walk below still holds the limit.
        [[maybe_unused]] auto err = parser.allocate(4096, kParserDepth);
    }
};

ThreadParser& thread_parser() {
    thread_local ThreadParser tp;
    return tp;
}

bool is_container(element_type t) noexcept { return t == element_type::ARRAY || t == element_type::OBJECT; }

// True when no container inside e (itself a container at level depth) lies
// deeper than the limit.
bool depth_within(element e, size_t depth) noexcept {
    if (depth > kJsonMaxDepth) return false;
    // (The views are copied out of their results: a range-for over a
    // temporary result's value would dangle.)
    if (e.type() == element_type::ARRAY) {
        simdjson::dom::array array = e.get_array().value_unsafe();
        for (element child : array)
            if (is_container(child.type()) && !depth_within(child, depth + 1)) return false;
    } else {
        simdjson::dom::object object = e.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : object)
            if (is_container(field.value.type()) && !depth_within(field.value, depth + 1)) return false;
    }
    return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Where a value written outside a string ends: at white space, punctuation or
// the start of a string.
bool ends_atom(char c) noexcept {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case ',': case ':': case '[': case ']': case '{': case '}': case '"':
            return true;
        default: return false;
    }
}

// Whether atom is one JSON number and, if so, whether the parser can hold it
// as it is: an integer (no fraction or exponent) within the 64-bit range.
enum class NumberForm { kNotANumber, kFits, kWide };

NumberForm number_form(std::string_view atom) noexcept {
    size_t i = 0;
    const bool negative = i < atom.size() && atom[i] == '-';
    if (negative) ++i;
    const size_t int_start = i;
    if (i < atom.size() && atom[i] == '0') {
        ++i;
    } else {
        while (i < atom.size() && is_digit(atom[i])) ++i;
    }
    if (i == int_start) return NumberForm::kNotANumber;
    const std::string_view digits = atom.substr(int_start, i - int_start);
    bool integer = true;
    if (i < atom.size() && atom[i] == '.') {
        integer = false;
        const size_t start = ++i;
        while (i < atom.size() && is_digit(atom[i])) ++i;
        if (i == start) return NumberForm::kNotANumber;
    }
    if (i < atom.size() && (atom[i] == 'e' || atom[i] == 'E')) {
        integer = false;
        ++i;
        if (i < atom.size() && (atom[i] == '+' || atom[i] == '-')) ++i;
        const size_t start = i;
        while (i < atom.size() && is_digit(atom[i])) ++i;
        if (i == start) return NumberForm::kNotANumber;
    }
    if (i != atom.size()) return NumberForm::kNotANumber;
    if (!integer) return NumberForm::kWide;
    // Integers from -2^63 to 2^64 - 1; digits has no leading zero.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() < limit.size() ? NumberForm::kFits : NumberForm::kWide;
    return digits <= limit ? NumberForm::kFits : NumberForm::kWide;
}

// The parser refuses numbers it cannot hold in 64 bits (integers beyond the
// 64-bit range, magnitudes beyond a double), yet such a number is valid JSON,
// and a member the reader does not know must be skipped whatever it holds.
// No member is ever read as a number with a fraction or an exponent (only
// its type counts), so every such number, and every too wide integer, is
// written as 0.0 in a copy of text: a double, which no integer reader
// accepts, so a typed member holding one is refused as before. Everything
// else is copied as it is, malformed numbers included, so the copy is valid
// exactly when text is valid apart from number width. False when nothing was
// replaced.
bool replace_wide_numbers(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    bool replaced = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {  // a string, copied up to its closing quote (or the end)
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, text.size());
            out.append(text.substr(i, j - i));
            i = j;
        } else if (ends_atom(c)) {
            out += c;
            ++i;
        } else {
            size_t j = i;
            while (j < text.size() && !ends_atom(text[j])) ++j;
            const std::string_view atom = text.substr(i, j - i);
            if (number_form(atom) == NumberForm::kWide) {
                out += "0.0";
                replaced = true;
            } else {
                out.append(atom);
            }
            i = j;
        }
    }
    return replaced;
}

}  // namespace

JsonDocument::~JsonDocument() {
    if (holds_thread_parser_) thread_parser().in_use = false;
}

bool JsonDocument::parse(std::string_view text) {
    ThreadParser& tp = thread_parser();
    if (!tp.in_use && text.size() <= kThreadParserMaxBytes) {
        tp.in_use = true;
        holds_thread_parser_ = true;
        parser_ = &tp.parser;
    } else {
        own_ = std::make_unique<simdjson::dom::parser>();
        if (own_->allocate(text.size(), kParserDepth) == simdjson::MEMALLOC) throw std::bad_alloc();
        parser_ = own_.get();
    }
    // The parser copies the text into its own padded buffer, and refuses
    // anything but white space (space, tab, LF, CR) after the value.
    simdjson::error_code err = parser_->parse(text.data(), text.size()).get(root_);
    if (err == simdjson::NUMBER_ERROR) {
        // Rare: parsed a second time, with wide numbers replaced. The parser
        // keeps its own copy, so the rewritten text need not outlive this call.
        std::string narrowed;
        if (!replace_wide_numbers(text, narrowed)) return false;
        err = parser_->parse(narrowed.data(), narrowed.size()).get(root_);
    }
    if (err == simdjson::MEMALLOC) throw std::bad_alloc();  // a fault, not a bad document
    if (err != simdjson::SUCCESS) return false;
    // 128 levels need at least 128 opening and 128 closing brackets.
    if (text.size() >= 2 * (kJsonMaxDepth + 1) && is_container(root_.type()) && !depth_within(root_, 1))
        return false;
    return true;
}

bool json_read_u64(element e, uint64_t& out) noexcept {
    // Integers are typed by how they are written: anything with a fraction
    // or an exponent is a double, and so is an integer beyond 64 bits (see
    // replace_wide_numbers).
    switch (e.type()) {
        case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
        case element_type::INT64: {
            int64_t v = e.get_int64().value_unsafe();
            if (v < 0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        default: return false;
    }
}

bool json_read_u32(element e, uint32_t& out) noexcept {
    uint64_t v = 0;
    if (!json_read_u64(e, v) || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool json_read_string(element e, std::string& out) {
    if (e.type() != element_type::STRING) return false;
    out.assign(e.get_string().value_unsafe());
    return true;
}

}  // namespace qv
