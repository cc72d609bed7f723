/*
 * Escapes byte strings as JSON string literals in two forms that share one table: one appends to a
 * std::string, the other writes into a buffer already sized. The table marks quote, backslash and
 * every byte below 0x20. All other bytes, including those of 0x80 and above, pass through
 * unchanged.
 */
#include "common/json_text.hpp"

#include <array>

namespace qv {

namespace {

constexpr auto kEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

}  // namespace

void json_append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the pending run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!kEscape[c]) continue;
        // Bytes that need no escape are copied in runs, not one by one; each escape first flushes
        // the run before it.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

char* json_write_string(char* out, std::string_view s) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '"';
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!kEscape[c]) {
            *out++ = ch;
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case 0x08: *out++ = 'b'; break;
            case 0x09: *out++ = 't'; break;
            case 0x0A: *out++ = 'n'; break;
            case 0x0C: *out++ = 'f'; break;
            case 0x0D: *out++ = 'r'; break;
            default:
                out[0] = 'u';
                out[1] = '0';
                out[2] = '0';
                out[3] = kHex[c >> 4];
                out[4] = kHex[c & 15];
                out += 5;
        }
    }
    *out++ = '"';
    return out;
}

}  // namespace qv
