/*
 * Reads three record types out of strict JSON, where each record is either an object of named
 * members or an array of values in a fixed positional order. Each Layout specialization supplies
 * the name-to-position map, the mask of required positions and the reader for each position.
 * read_record drives both forms for any layout, and read_templates reuses it for every template of
 * a registry. parse_document parses the text first and then reads the root, so any failure at
 * either step yields nullopt.
 */
#include "pipeline/records.hpp"

#include <algorithm>
#include <vector>

#include "common/hash.hpp"
#include "pipeline/json_reader.hpp"

namespace qv {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool is_null(element v) noexcept { return v.type() == element_type::NULL_VALUE; }

// A boolean member: true or false and nothing else (null included).
bool read_bool(element v, bool& out) noexcept {
    if (v.type() != element_type::BOOL) return false;
    // value_unsafe is only reached after the type check above, so it never sees a non-boolean.
    out = v.get_bool().value_unsafe();
    return true;
}

// A "string or null" member: null means the same as absent (empty here).
bool read_string_or_null(element v, std::string& out) {
    if (is_null(v)) {
        out.clear();
        return true;
    }
    return json_read_string(v, out);
}

// Each record's members in the order of its array form: how a member name
// maps to its position, which positions are required, and how the value at a
// position is read. kMinArray is the position after the last required member.
template <class Rec>
struct Layout;

template <>
struct Layout<FusionRunReq> {
    static constexpr size_t kCount = 5;
    static constexpr size_t kMinArray = 2;
    // Only raw_input is required by name; in the array form kMinArray = 2 also forces ctx_id,
    // which sits at position 0.
    static constexpr uint32_t kRequired = 1u << 1;

    static int index_of(std::string_view name) noexcept {
        // Switching on the length first means each name is compared against at most one literal.
        switch (name.size()) {
            case 6: return name == "ctx_id" ? 0 : -1;
            case 9: return name == "raw_input" ? 1 : -1;
            case 8: return name == "strategy" ? 2 : -1;
            case 7: return name == "src_aid" ? 3 : -1;
            case 13: return name == "registry_root" ? 4 : -1;
            case 10: return name == "fact_check" ? 5 : -1;  // beyond kCount: no place in the array form
            default: return -1;
        }
    }
    static bool read(FusionRunReq& r, size_t i, element v) {
        switch (i) {
            case 0: return json_read_u64(v, r.ctx_id);
            case 1: return json_read_string(v, r.raw_input);
            case 2: return json_read_string(v, r.strategy);
            case 3: {
                // A null resets the optional, while a number must fit in 32 bits, so 4294967296
                // makes the record fail.
                if (is_null(v)) {
                    r.src_aid.reset();
                    return true;
                }
                uint32_t aid = 0;
                if (!json_read_u32(v, aid)) return false;
                r.src_aid = aid;
                return true;
            }
            case 4: return read_string_or_null(v, r.registry_root);
            case 5: return read_bool(v, r.fact_check);
            default: return false;
        }
    }
};

template <>
struct Layout<FusionDecompressReq> {
    static constexpr size_t kCount = 3;
    static constexpr size_t kMinArray = 2;
    static constexpr uint32_t kRequired = 1u << 1;

    static int index_of(std::string_view name) noexcept {
        switch (name.size()) {
            case 6: return name == "ctx_id" ? 0 : -1;
            // Two member names share length 10, so this case compares twice.
            case 10: return name == "packet_b64" ? 1 : name == "fact_check" ? 3 : -1;
            case 13: return name == "registry_root" ? 2 : -1;
            default: return -1;
        }
    }
    static bool read(FusionDecompressReq& r, size_t i, element v) {
        switch (i) {
            case 0: return json_read_u64(v, r.ctx_id);
            case 1: return json_read_string(v, r.packet_b64);
            case 2: return read_string_or_null(v, r.registry_root);
            case 3: return read_bool(v, r.fact_check);  // beyond kCount: no place in the array form
            default: return false;
        }
    }
};

template <>
struct Layout<RegistryTemplateDisk> {
    static constexpr size_t kCount = 2;
    static constexpr size_t kMinArray = 1;
    static constexpr uint32_t kRequired = 1u << 0;

    static int index_of(std::string_view name) noexcept {
        if (name == "sig") return 0;
        if (name == "last_vals_bin") return 1;
        return -1;
    }
    static bool read(RegistryTemplateDisk& r, size_t i, element v) {
        switch (i) {
            case 0: return json_read_string(v, r.sig);
            case 1: {
                // Any element that is not a string fails the whole template, not just that entry.
                if (v.type() != element_type::ARRAY) return false;
                simdjson::dom::array values = v.get_array().value_unsafe();
                r.last_vals_bin.clear();
                for (element s : values) {
                    if (!json_read_string(s, r.last_vals_bin.emplace_back())) return false;
                }
                return true;
            }
            default: return false;
        }
    }
};

template <class Rec>
bool read_record(element value, Rec& rec);

// `templates` is a map rather than a record: its names are free and a repeated
// name replaces the earlier entry (every entry must still be a valid template).
bool read_templates(element v, std::vector<std::pair<std::string, RegistryTemplateDisk>>& out) {
    // out is cleared first, and position maps each name to its slot in out. For example,
    // {"a":T1,"b":T2,"a":T3} yields [("a",T3),("b",T2)]: the first occurrence fixes the order and
    // the last one fixes the value.
    if (v.type() != element_type::OBJECT) return false;
    simdjson::dom::object object = v.get_object().value_unsafe();
    out.clear();
    StringMap<size_t> position;
    for (simdjson::dom::key_value_pair field : object) {
        RegistryTemplateDisk t;
        // Each entry is read before its name is looked up, so an invalid repeated entry fails the
        // file even though it would replace an earlier one.
        if (!read_record(field.value, t)) return false;
        auto [it, fresh] = position.try_emplace(std::string(field.key), out.size());
        if (fresh)
            out.emplace_back(it->first, std::move(t));
        else
            out[it->second].second = std::move(t);
    }
    return true;
}

template <>
struct Layout<RegistryDisk> {
    static constexpr size_t kCount = 2;
    // Nothing is required here, so {} or [] gives an aid of "" and no templates.
    static constexpr size_t kMinArray = 0;
    static constexpr uint32_t kRequired = 0;

    static int index_of(std::string_view name) noexcept {
        if (name == "aid") return 0;
        if (name == "templates") return 1;
        return -1;
    }
    static bool read(RegistryDisk& r, size_t i, element v) {
        switch (i) {
            case 0: return json_read_string(v, r.aid);
            case 1: return read_templates(v, r.templates);
            default: return false;
        }
    }
};

template <class Rec>
bool read_record(element value, Rec& rec) {
    using L = Layout<Rec>;
    if (value.type() == element_type::OBJECT) {
        // Bit i marks the member at position i. Indices reach at most 5, so a uint32_t holds them
        // all, and a second known member with the same name fails at once.
        uint32_t seen = 0;
        // Unknown names are gathered during the loop and checked for duplicates afterwards.
        // Sorting the views compares their text, so repeated names end up next to each other.
        std::vector<std::string_view> unknown;
        simdjson::dom::object object = value.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : object) {
            int i = L::index_of(field.key);
            if (i < 0) {
                // Unknown members are skipped whatever their value, but a name
                // that occurs twice makes the document invalid all the same.
                unknown.push_back(field.key);
                continue;
            }
            uint32_t bit = 1u << i;
            if (seen & bit) return false;
            seen |= bit;
            if (!L::read(rec, static_cast<size_t>(i), field.value)) return false;
        }
        if (unknown.size() > 1) {
            std::sort(unknown.begin(), unknown.end());
            if (std::adjacent_find(unknown.begin(), unknown.end()) != unknown.end()) return false;
        }
        // For example, {"ctx_id":1} as a run request gives seen = 1 against kRequired = 2, so it
        // fails.
        return (seen & L::kRequired) == L::kRequired;
    }
    if (value.type() == element_type::ARRAY) {
        simdjson::dom::array array = value.get_array().value_unsafe();
        size_t n = array.size();  // saturates far above any record's length
        // A decompress array of 4 values exceeds kCount = 3 and fails, so fact_check can only be
        // set in the object form. Element i is read as position i.
        if (n < L::kMinArray || n > L::kCount) return false;
        size_t i = 0;
        for (element v : array) {
            if (!L::read(rec, i++, v)) return false;
        }
        return true;
    }
    return false;
}

template <class Rec>
std::optional<Rec> parse_document(std::string_view json) {
    // rec is filled entirely while doc is alive, since its element views point into the parsed
    // document.
    JsonDocument doc;
    if (!doc.parse(json)) return std::nullopt;
    Rec rec;
    if (!read_record(doc.root(), rec)) return std::nullopt;
    return rec;
}

}  // namespace

// For example, "[7,\"x\"]" yields ctx_id 7 and raw_input "x", with strategy empty and src_aid
// unset.
std::optional<FusionRunReq> parse_run_request(std::string_view json) { return parse_document<FusionRunReq>(json); }

std::optional<FusionDecompressReq> parse_decompress_request(std::string_view json) {
    return parse_document<FusionDecompressReq>(json);
}

std::optional<RegistryDisk> parse_registry_file(std::string_view json) { return parse_document<RegistryDisk>(json); }

}  // namespace qv
