#pragma once
// A fresh directory for one test, stress run, harness or benchmark, removed
// with everything in it (permissions a test took away are given back first).
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv_test {

class TempDir {
public:
    // Under `base` (the system's temporary directory when empty). A directory
    // that cannot be made ends the process: every later check would be
    // about the wrong thing.
    explicit TempDir(std::string_view tag = "qv", std::string base = {}) {
        std::error_code ec;
        if (base.empty()) base = std::filesystem::temp_directory_path(ec).string();
        if (base.empty()) base = "/tmp";
        std::string pattern = base + "/" + std::string(tag) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror(("mkdtemp " + pattern).c_str());
            std::abort();
        }
        path_ = std::move(pattern);
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(path_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qv_test
