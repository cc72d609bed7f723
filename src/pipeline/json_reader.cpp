#include "pipeline/json_reader.hpp"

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
    if (err == simdjson::MEMALLOC) throw std::bad_alloc();  // a fault, not a bad document
    if (err != simdjson::SUCCESS) return false;
    // 128 levels need at least 128 opening and 128 closing brackets.
    if (text.size() >= 2 * (kJsonMaxDepth + 1) && is_container(root_.type()) && !depth_within(root_, 1))
        return false;
    return true;
}

bool json_read_u64(element e, uint64_t& out) noexcept {
    // Integers are typed by how they are written: anything with a fraction
    // or an exponent is a double, integers beyond 64 bits fail the parse.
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
