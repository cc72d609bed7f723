// Registry files as found on disk: the input is written as the file of one
// source under a private temporary root, loaded into a fresh context's
// registries, saved and loaded again. One load-save round reaches a fixed
// point: the second file equals the first; next_tid follows the loaded ids.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_util.hpp"
#include "pipeline/registry_files.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string& root() {
    // In memory where there is some: every run writes a file. Removed at exit.
    static const qv_test::TempDir dir("qv-fuzz-registry",
                                      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
    return dir.path();
}

void write_file(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kAid = 4242;
    const std::string path = qv::registry_path(root(), kAid);
    write_file(path, fuzz_view(data, size));

    qv::Registries first;
    qv::registry_load(first, kAid, root());
    auto it = first.find(kAid);
    if (it == first.end()) return 0;  // nothing usable: nothing inserted
    const qv::AidRegistry& reg = it->second;
    QV_FUZZ_CHECK(!reg.tid_to_sig.empty() || !reg.last_vals.empty());
    uint32_t want_next = qv::kFirstTid;
    for (const auto& [tid, sig] : reg.tid_to_sig) want_next = std::max(want_next, qv::tid_successor(tid));
    QV_FUZZ_CHECK(reg.next_tid == want_next);
    for (const auto& [tid, vals] : reg.last_vals) QV_FUZZ_CHECK(!vals.empty() && reg.tid_to_sig.count(tid));

    qv::registry_save(first, kAid, root());
    const std::string saved = read_file(path);
    QV_FUZZ_CHECK(saved == qv::registry_serialise(reg, kAid));
    qv::Registries second;
    qv::registry_load(second, kAid, root());
    QV_FUZZ_CHECK(second.count(kAid) == 1);
    qv::registry_save(second, kAid, root());
    QV_FUZZ_CHECK(read_file(path) == saved);
    const qv::AidRegistry& again = second.at(kAid);
    QV_FUZZ_CHECK(again.tid_to_sig == reg.tid_to_sig && again.last_vals == reg.last_vals &&
                  again.next_tid == reg.next_tid);
    return 0;
}
