#pragma once
// Transparent hashing so maps keyed by std::string can be searched with a
// string_view without building a key copy.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const std::string& s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace qv
