#pragma once
// The records the JSON pipeline reads: the run and decompress requests and a
// source's registry file. Each reader returns nothing for a document that
// breaks any reading rule; callers never see why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct FusionRunReq {
    uint64_t ctx_id = 0;
    std::string raw_input;
    std::string strategy;
    std::optional<uint32_t> src_aid;
    std::string registry_root;  // empty when absent or null
    bool fact_check = false;    // write the fact check (object form only)
};

struct FusionDecompressReq {
    uint64_t ctx_id = 0;
    std::string packet_b64;
    std::string registry_root;  // empty when absent or null
    bool fact_check = false;    // verify the fact check (object form only)
};

struct RegistryTemplateDisk {
    std::string sig;
    std::vector<std::string> last_vals_bin;  // base64 texts, not yet decoded
};

struct RegistryDisk {
    std::string aid;
    // Member names as written, each once: a repeated name replaces the earlier entry.
    std::vector<std::pair<std::string, RegistryTemplateDisk>> templates;
};

std::optional<FusionRunReq> parse_run_request(std::string_view json);
std::optional<FusionDecompressReq> parse_decompress_request(std::string_view json);
std::optional<RegistryDisk> parse_registry_file(std::string_view json);

}  // namespace qv
