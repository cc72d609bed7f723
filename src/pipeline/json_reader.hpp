#pragma once
// The strict JSON reader behind every record the pipeline reads: exactly one
// value with only space, tab, line feed and carriage return after it, valid
// UTF-8 and escapes, and arrays and objects nested at most 127 levels deep
// (the outermost is level 1; empty containers and skipped values count too).
// Duplicate object members are kept, so record readers can refuse them.
// Every valid number is accepted, also those without a 64-bit form (wide
// integers, 1e400): those read as doubles, so only members that are skipped
// may hold them.
#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

inline constexpr size_t kJsonMaxDepth = 127;

// One parsed document. Documents reuse a per-thread parser, so parsing is
// allocation-free once the thread has seen a document of that size; large
// documents, and documents read while another is still open on the thread,
// get a parser of their own so their buffers are released afterwards.
class JsonDocument {
public:
    JsonDocument() = default;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    ~JsonDocument();

    // False when text is not one strict JSON value. Call at most once.
    bool parse(std::string_view text);
    // The top-level value; valid while this document lives.
    simdjson::dom::element root() const noexcept { return root_; }

private:
    simdjson::dom::parser* parser_ = nullptr;
    std::unique_ptr<simdjson::dom::parser> own_;
    bool holds_thread_parser_ = false;
    simdjson::dom::element root_;
};

// Typed member readers. An unsigned integer is a number written without
// fraction or exponent whose value lies in range ("-0" is the value 0);
// a text is a JSON string and nothing else.
bool json_read_u64(simdjson::dom::element e, uint64_t& out) noexcept;
bool json_read_u32(simdjson::dom::element e, uint32_t& out) noexcept;
bool json_read_string(simdjson::dom::element e, std::string& out);

}  // namespace qv
