#pragma once
// One source's template registry as a JSON file under a caller-given root,
// so templates outlive a context and can be shared between processes. Every
// file problem is silent and leaves memory as it was. The caller holds the
// lock of the context that owns `registries`.
#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/aid_registry.hpp"

namespace qv {

// The largest registry file read, far above any real registry (a template
// costs hundreds of bytes). A larger file, or anything at the path that is not
// a regular file once symlinks are followed, is unreadable: treated like a
// missing file, without reading it.
inline constexpr uint64_t kRegistryFileMaxBytes = uint64_t(64) << 20;

// root/D1/D2/<aid>.json, where D1 D2 are the first four digits of aid
// zero-padded to ten: aid 42 lives in 00/00/42.json.
std::string registry_path(std::string_view root, uint32_t aid);

// Fills the entry of aid from its file unless registries already has one.
// An empty root means no persistence.
void registry_load(Registries& registries, uint32_t aid, std::string_view root);

// Rewrites the file of aid from its entry in registries. The new content
// replaces the old in one step, so a reader or a crash never meets a
// half-written file. When the new content cannot be written, the old file is
// removed, so that no later load starts from values older than memory's.
void registry_save(Registries& registries, uint32_t aid, std::string_view root);

// The file text: two-space pretty JSON, members "aid" then "templates",
// templates by ascending id, values in standard base64.
std::string registry_serialise(const AidRegistry& registry, uint32_t aid);

}  // namespace qv
