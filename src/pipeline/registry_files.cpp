#include "pipeline/registry_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "pipeline/records.hpp"

namespace qv {

namespace {

void append_decimal(std::string& out, uint64_t v) {
    char buf[20];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

// A root that cannot name a directory: the system would cut the path at the
// first NUL byte and so write somewhere else.
bool usable_root(std::string_view root) noexcept {
    return !root.empty() && root.find('\0') == std::string_view::npos;
}

// A template name: an unsigned 32-bit decimal number, optionally preceded by
// "+", with nothing around it. Leading zeros are allowed.
std::optional<uint32_t> parse_tid(std::string_view name) noexcept {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

bool read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Creates dir and its missing parents (0777 before the mask); failures show
// when the file is opened.
void make_dirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (dir[i - 1] == '/') continue;
            ::mkdir(dir.substr(0, i).c_str(), 0777);
        }
    }
}

// Writes the whole text to a fresh file in the target's directory and renames
// it over the target, so the target is always either the old or the new text.
// Temporary names carry the pid and a per-process counter; one left behind by
// a killed process is never reused (O_EXCL) and never read as a registry.
// False when the new text could not be put in place.
bool replace_file(const std::string& path, std::string_view text) {
    static std::atomic<uint64_t> counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    bool dirs_made = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmp = dir;
        tmp += "/.";
        tmp.append(path, slash + 1);
        tmp += '.';
        append_decimal(tmp, static_cast<uint64_t>(::getpid()));
        tmp += '.';
        append_decimal(tmp, counter.fetch_add(1, std::memory_order_relaxed));
        tmp += ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == ENOENT && !dirs_made) {
                make_dirs(dir);
                dirs_made = true;
                continue;
            }
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = write_all(fd, text);
        ok = (::close(fd) == 0) && ok;
        if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
        ::unlink(tmp.c_str());
        return false;
    }
    return false;
}

}  // namespace

std::string registry_path(std::string_view root, uint32_t aid) {
    char padded[10];
    uint32_t v = aid;
    for (int i = 9; i >= 0; --i, v /= 10) padded[i] = static_cast<char>('0' + v % 10);
    std::string path;
    path.reserve(root.size() + 24);
    path.append(root);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(padded, 2);
    path += '/';
    path.append(padded + 2, 2);
    path += '/';
    append_decimal(path, aid);
    path += ".json";
    return path;
}

void registry_load(Registries& registries, uint32_t aid, std::string_view root) {
    if (registries.contains(aid) || !usable_root(root)) return;  // memory is never replaced by the file
    std::string text;
    if (!read_file(registry_path(root, aid), text)) return;
    std::optional<RegistryDisk> disk = parse_registry_file(text);
    if (!disk) return;

    AidRegistry registry;  // the file's "aid" member is not used
    for (auto& [name, t] : disk->templates) {
        std::optional<uint32_t> tid = parse_tid(name);
        if (!tid) continue;
        Values kept;
        kept.reserve(t.last_vals_bin.size());
        for (const std::string& b64 : t.last_vals_bin) {
            std::string value;
            if (base64_std_decode(b64, value)) kept.push_back(std::move(value));
        }
        if (!kept.empty()) {
            store_template(registry, *tid, std::move(t.sig), std::move(kept));
        } else {
            // No values: the template is known but has no entry in last_vals,
            // which the decoder tells apart from an empty entry.
            registry.sig_to_tid.insert_or_assign(t.sig, *tid);
            registry.tid_to_sig.insert_or_assign(*tid, std::move(t.sig));
        }
        registry.next_tid = std::max(registry.next_tid, tid_successor(*tid));
    }
    // A file with nothing usable inserts nothing, so a later call tries it again.
    if (!registry.tid_to_sig.empty() || !registry.last_vals.empty()) registries.emplace(aid, std::move(registry));
}

std::string registry_serialise(const AidRegistry& registry, uint32_t aid) {
    std::vector<std::pair<uint32_t, const std::string*>> templates;
    templates.reserve(registry.tid_to_sig.size());
    size_t estimate = 48;
    for (const auto& [tid, sig] : registry.tid_to_sig) {
        templates.emplace_back(tid, &sig);
        estimate += 64 + sig.size() * 2;
        if (auto v = registry.last_vals.find(tid); v != registry.last_vals.end())
            for (const std::string& value : v->second) estimate += 12 + value.size() * 4 / 3;
    }
    std::sort(templates.begin(), templates.end());

    std::string out;
    out.reserve(estimate);
    out += "{\n  \"aid\": \"";
    append_decimal(out, aid);
    out += "\",\n  \"templates\": ";
    if (templates.empty()) {
        out += "{}\n}";
        return out;
    }
    out += "{\n";
    for (size_t i = 0; i < templates.size(); ++i) {
        const auto& [tid, sig] = templates[i];
        out += "    \"";
        append_decimal(out, tid);
        out += "\": {\n      \"sig\": ";
        // A signature that is not UTF-8 cannot be JSON text; it is written empty.
        json_append_string(out, utf8_valid(*sig) ? std::string_view(*sig) : std::string_view());
        out += ",\n      \"last_vals_bin\": ";
        auto v = registry.last_vals.find(tid);
        if (v == registry.last_vals.end() || v->second.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            const Values& values = v->second;
            for (size_t k = 0; k < values.size(); ++k) {
                out += "        \"";
                base64_std_encode(values[k], out);
                out += k + 1 < values.size() ? "\",\n" : "\"\n";
            }
            out += "      ]";
        }
        out += i + 1 < templates.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  }\n}";
    return out;
}

void registry_save(Registries& registries, uint32_t aid, std::string_view root) {
    if (!usable_root(root)) return;
    auto it = registries.find(aid);
    if (it == registries.end()) return;
    const std::string path = registry_path(root, aid);
    // A file older than what this source has sent must not outlive a failed
    // save: a restart from it would send against values the receiver no longer
    // holds. Without it the source starts afresh, with full packets.
    if (!replace_file(path, registry_serialise(it->second, aid))) ::unlink(path.c_str());
}

}  // namespace qv
