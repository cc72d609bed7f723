#include "pipeline/packet_meta.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "packet/base62.hpp"
#include "pipeline/fact_object.hpp"

namespace qv {
namespace {

constexpr size_t npos = std::string_view::npos;

// One reading as the decoded fact object names it.
struct ReadingParts {
    std::string_view id, state, unit, value;
};

// The same cut as fact_text_to_object's readings: first ">", last ":", first ".".
bool cut_reading(std::string_view seg, ReadingParts& r) {
    const size_t gt = seg.find('>');
    if (gt == npos) return false;
    const std::string_view rest = seg.substr(gt + 1);
    const size_t colon = rest.rfind(':');
    if (colon == npos) return false;
    const std::string_view state_unit = rest.substr(0, colon);
    const size_t dot = state_unit.find('.');
    r.id = seg.substr(0, gt);
    r.state = state_unit.substr(0, dot);
    r.unit = dot == npos ? std::string_view() : state_unit.substr(dot + 1);
    r.value = rest.substr(colon + 1);
    return true;
}

// Raw writers into a buffer that the caller sized for the worst case.
char* put(char* w, std::string_view t) noexcept {
    std::memcpy(w, t.data(), t.size());
    return w + t.size();
}

// Decimal digits two at a time, written from the end of a local buffer: the
// answer holds half a dozen of these per packet, and the library call with its
// length pass costs more than the digits.
char* put_uint(char* w, uint64_t v) noexcept {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (v < 10) {
        *w = static_cast<char>('0' + v);
        return w + 1;
    }
    char buf[20];
    char* const end = buf + sizeof buf;
    char* p = end;
    while (v >= 100) {
        const size_t r = static_cast<size_t>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, kPairs + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    const size_t n = static_cast<size_t>(end - p);
    std::memcpy(w, p, n);
    return w + n;
}

// ,"key":
char* put_key(char* w, std::string_view key) noexcept {
    *w++ = ',';
    *w++ = '"';
    w = put(w, key);
    *w++ = '"';
    *w++ = ':';
    return w;
}

// A reading value is an int64 over 10^4, so its shortest plain decimal stays
// far below this many characters.
constexpr size_t kReadingRoom = 64;

char* put_reading(char* w, double v) noexcept {
    const auto res = std::to_chars(w, w + kReadingRoom - 2, v, std::chars_format::fixed);
    if (std::memchr(w, '.', static_cast<size_t>(res.ptr - w)) != nullptr) return res.ptr;
    return put(res.ptr, ".0");
}

}  // namespace

char* put_reading_value(char* w, int64_t v) noexcept {
    // Below 10^14 in magnitude the double v / 10000.0 lies within 2^-20 of the
    // quotient, while every other decimal of as few characters lies at least
    // 10^-4 away: the exact quotient, trailing zeros cut, is the shortest text
    // that reads back as that double. Beyond, the double itself decides.
    constexpr int64_t kExact = 100000000000000;
    if (v <= -kExact || v >= kExact) return put_reading(w, static_cast<double>(v) / 10000.0);
    if (v < 0) *w++ = '-';
    const uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
    w = put_uint(w, a / 10000);
    *w++ = '.';
    unsigned f = static_cast<unsigned>(a % 10000);
    if (f == 0) {
        *w++ = '0';
        return w;
    }
    int digits = 4;
    while (f % 10 == 0) {
        f /= 10;
        --digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
        w[i] = static_cast<char>('0' + f % 10);
        f /= 10;
    }
    return w + digits;
}

namespace {

char* put_meta(char* w, const PacketHeader& h) noexcept {
    // The members of packet_meta in byte order of their names.
    w = put(w, "{\"__packet_meta__\":{\"base_cmd\":");
    w = put_uint(w, h.base_cmd);
    w = put(w, ",\"cmd\":");
    w = put_uint(w, h.cmd);
    w = put(w, ",\"crc16_ok\":true,\"secure\":");
    w = put(w, h.secure ? "true" : "false");
    w = put(w, ",\"source_aid\":");
    w = put_uint(w, h.source_aid);
    w = put(w, ",\"tid\":");
    w = put_uint(w, h.tid);
    w = put(w, ",\"timestamp_raw\":");
    w = put_uint(w, h.timestamp_raw);
    *w++ = '}';
    return w;
}
constexpr size_t kMetaRoom = 256;
// A member's key with its punctuation, at most: ,"s4294967295_id":
constexpr size_t kKeyRoom = 24;

// Decimal of n followed by "_": reading keys sort by this text ("s10_id" before "s1_id").
struct ReadingKey {
    char text[12];
    uint8_t len;
};

ReadingKey reading_key(unsigned n) {
    ReadingKey k;
    auto res = std::to_chars(k.text, k.text + 11, n);
    *res.ptr = '_';
    k.len = static_cast<uint8_t>(res.ptr - k.text + 1);
    return k;
}

}  // namespace

JsonObject packet_meta(const PacketHeader& h, bool crc16_ok) {
    JsonObject meta;
    meta.reserve(7);
    meta.set_uint("cmd", h.cmd);
    meta.set_uint("base_cmd", h.base_cmd);
    meta.set_bool("secure", h.secure);
    meta.set_uint("source_aid", h.source_aid);
    meta.set_uint("tid", h.tid);
    meta.set_uint("timestamp_raw", h.timestamp_raw);
    meta.set_bool("crc16_ok", crc16_ok);
    return meta;
}

// The members of the decoded fact object are known in advance, so the answer
// is written straight in key order: no member list, no sort. It reads the
// text by the same rules as fact_text_to_object (the tests hold the two
// against each other).
void fact_answer_append(std::string& out, std::string_view text, const PacketHeader& h) {
    std::string_view main = text;
    std::string_view trailer;
    bool has_trailer = false;
    if (size_t at = text.find('@'); at != npos) {
        main = text.substr(0, at);
        trailer = text.substr(at + 1);
        trailer = trailer.substr(0, trailer.find('@'));
        has_trailer = true;
    }

    // Header fields.
    bool has_id = false, has_t = false;
    std::string_view id, state;
    uint64_t t_raw = 0;
    size_t end = main.find('|');
    {
        const std::string_view header = main.substr(0, end);
        if (size_t d1 = header.find('.'); d1 != npos) {
            has_id = true;
            id = header.substr(0, d1);
            const std::string_view rest = header.substr(d1 + 1);
            const size_t d2 = rest.find('.');
            state = rest.substr(0, d2);
            if (d2 != npos) {
                std::string_view field3 = rest.substr(d2 + 1);
                field3 = field3.substr(0, field3.find('.'));
                std::string ts;  // 8 characters decode into the small-string buffer
                has_t = base64url_decode(field3, ts) && ByteReader(ts).u48(t_raw);
            }
        }
    }

    // Segments: readings in order; of "#" and "&" the last one counts.
    ReadingParts local[8];
    std::vector<ReadingParts> more;
    size_t readings = 0;
    auto add_reading = [&](const ReadingParts& r) {
        if (readings < 8) {
            local[readings] = r;
        } else {
            if (readings == 8) more.assign(local, local + 8);
            more.push_back(r);
        }
        ++readings;
    };
    bool has_geo = false, has_url = false;
    std::string_view geohash;
    std::string url;
    while (end != npos) {
        const size_t start = end + 1;
        end = main.find('|', start);
        const std::string_view seg = main.substr(start, end == npos ? npos : end - start);
        if (seg.empty()) continue;
        if (seg[0] == '#') {
            std::string u = "https://";
            if (base64url_decode(seg.substr(1), u) && utf8_valid(u)) {
                url = std::move(u);
                has_url = true;
            }
        } else if (seg[0] == '&') {
            geohash = seg.substr(1);
            has_geo = true;
        } else {
            ReadingParts r;
            if (cut_reading(seg, r)) add_reading(r);
        }
    }
    bool has_msg = false;
    std::string msg;
    if (has_trailer) {
        // As fact_text_to_object: a rebuilt trailer keeps the signature's closing "|".
        if (!trailer.empty() && trailer.back() == '|') trailer.remove_suffix(1);
        if (base64url_decode(trailer, msg) && utf8_valid(msg)) has_msg = true;
    }

    const ReadingParts* rs = readings <= 8 ? local : more.data();
    // Worst case: every string byte escaped as \u00xx.
    size_t strings = id.size() + state.size() + geohash.size() + url.size() + msg.size();
    for (size_t i = 0; i < readings; ++i) strings += rs[i].id.size() + rs[i].state.size() + rs[i].unit.size();
    const size_t room = kMetaRoom + 6 * strings + 8 * (kKeyRoom + 2) + readings * (4 * (kKeyRoom + 2) + kReadingRoom);
    // Usual answers are written on the stack (warm, not zero-filled) and
    // appended once; only large ones go straight into the grown string.
    char stack[2048];
    const bool on_stack = room <= sizeof stack;
    const size_t start = out.size();
    if (!on_stack) out.resize(start + room);
    char* const begin = on_stack ? stack : out.data() + start;
    char* w = begin;

    w = put_meta(w, h);
    if (has_geo) w = json_write_string(put_key(w, "geohash"), geohash);
    if (has_id) w = json_write_string(put_key(w, "id"), id);
    if (has_msg) w = json_write_string(put_key(w, "msg"), msg);
    if (has_id) w = json_write_string(put_key(w, "s"), state);
    if (readings > 0) {
        // Up to 9 readings the numbers sort as their keys do; beyond, by key text.
        std::vector<uint32_t> order;
        if (readings > 9) {
            std::vector<ReadingKey> keys(readings);
            order.resize(readings);
            for (uint32_t i = 0; i < readings; ++i) {
                keys[i] = reading_key(i + 1);
                order[i] = i;
            }
            std::sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) {
                return std::string_view(keys[a].text, keys[a].len) < std::string_view(keys[b].text, keys[b].len);
            });
        }
        char key[kKeyRoom];
        key[0] = 's';
        for (size_t j = 0; j < readings; ++j) {
            const uint32_t i = order.empty() ? static_cast<uint32_t>(j) : order[j];
            size_t base;
            if (i < 9) {
                key[1] = static_cast<char>('1' + i);
                key[2] = '_';
                base = 3;
            } else {
                const ReadingKey k = reading_key(i + 1);
                std::memcpy(key + 1, k.text, k.len);
                base = 1 + k.len;
            }
            const ReadingParts& r = rs[i];
            key[base] = 'i';
            key[base + 1] = 'd';
            w = json_write_string(put_key(w, std::string_view(key, base + 2)), r.id);
            key[base] = 's';
            w = json_write_string(put_key(w, std::string_view(key, base + 1)), r.state);
            key[base] = 'u';
            w = json_write_string(put_key(w, std::string_view(key, base + 1)), r.unit);
            key[base] = 'v';
            int64_t v = 0;
            if (!b62_decode(r.value, v, B62Range::kChecked)) v = 0;
            w = put_reading_value(put_key(w, std::string_view(key, base + 1)), v);
        }
    }
    if (has_t) w = put_uint(put_key(w, "t_raw"), t_raw);
    if (has_url) w = json_write_string(put_key(w, "url"), url);
    *w++ = '}';
    if (on_stack)
        out.append(stack, static_cast<size_t>(w - stack));
    else
        out.resize(start + static_cast<size_t>(w - begin));
}

std::string fact_answer(std::string_view fact_text, const PacketHeader& h) {
    std::string out;
    fact_answer_append(out, fact_text, h);
    return out;
}

}  // namespace qv
