#pragma once
// JSON string escaping shared by the compact answer writer and the pretty
// registry-file writer: quote and backslash escaped, \b \t \n \f \r for their
// bytes, other bytes below 0x20 as \u00xx (lower-case hex), everything else as is.
#include <string>
#include <string_view>

namespace qv {
void json_append_string(std::string& out, std::string_view s);

// The same into a raw buffer with room for 2 + 6 * s.size() bytes; returns the end.
char* json_write_string(char* out, std::string_view s) noexcept;
}  // namespace qv
