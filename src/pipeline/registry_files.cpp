#include "pipeline/registry_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/decimal.hpp"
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

// What tells one content of a file from another without reading it.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool settled = false;  // both times lie well before the read began
    bool operator==(const FileStamp& o) const noexcept {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns &&
               ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
};

// A file that could not be used is not read again while its stamp stays the
// same, so a large unusable file costs an open and an fstat per call rather
// than a read and a parse. Only settled files are remembered: a file whose
// times are at least kSettleSeconds old gets new times from any later write,
// whatever the file system's time granularity, while a write within the same
// tick as the failed read could leave a recent file's stamp unchanged. A
// rename into place (how files are saved) always changes the inode. The
// oldest remembered failure makes room for a new one.
constexpr int64_t kSettleSeconds = 2;
constexpr size_t kFailedFilesRemembered = 64;

class FailedFiles {
public:
    bool contains(const std::string& path, const FileStamp& stamp) {
        std::lock_guard lock(mu_);
        for (const auto& [p, s] : slots_)
            if (s == stamp && p == path) return true;
        return false;
    }
    void remember(const std::string& path, const FileStamp& stamp) {
        if (!stamp.settled) return;
        std::lock_guard lock(mu_);
        for (auto& [p, s] : slots_) {
            if (p == path) {
                s = stamp;
                return;
            }
        }
        if (slots_.size() < kFailedFilesRemembered) {
            slots_.emplace_back(path, stamp);
        } else {
            slots_[next_] = {path, stamp};
            next_ = (next_ + 1) % kFailedFilesRemembered;
        }
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, FileStamp>> slots_;
    size_t next_ = 0;
};

// Never destroyed, so loads during process exit stay safe.
FailedFiles& failed_files() {
    static FailedFiles* f = new FailedFiles();
    return *f;
}

// Reads the whole regular file at path into out. Anything else a hostile root
// can put there is unreadable: a FIFO or device is never waited on or drained
// (the open does not block, and only a regular file is read), a symlink counts
// as what it finally names, and a file above the cap is refused from its size
// alone. The loop is bounded too, for a file that grows while it is read.
// A file that failed before and has not changed is not read again.
bool read_file(const std::string& path, std::string& out, FileStamp& stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kRegistryFileMaxBytes) {
        ::close(fd);
        return false;
    }
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime_s = st.st_mtim.tv_sec;
    stamp.mtime_ns = st.st_mtim.tv_nsec;
    stamp.ctime_s = st.st_ctim.tv_sec;
    stamp.ctime_ns = st.st_ctim.tv_nsec;
    stamp.settled = std::max(stamp.mtime_s, stamp.ctime_s) + kSettleSeconds <= static_cast<int64_t>(now.tv_sec);
    if (failed_files().contains(path, stamp)) {
        ::close(fd);
        return false;
    }
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() + static_cast<size_t>(n) > kRegistryFileMaxBytes) {
                ok = false;
                break;
            }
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
    // The root first: without one (the usual batch) no source is looked up at all.
    if (!usable_root(root) || registries.contains(aid)) return;  // memory is never replaced by the file
    const std::string path = registry_path(root, aid);
    std::string text;
    FileStamp stamp;
    if (!read_file(path, text, stamp)) return;
    std::optional<RegistryDisk> disk = parse_registry_file(text);
    if (!disk) {
        failed_files().remember(path, stamp);
        return;
    }

    AidRegistry registry;  // the file's "aid" member is not used
    for (auto& [name, t] : disk->templates) {
        std::optional<uint32_t> tid = parse_u32_decimal(name);  // a template name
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
            bind_signature(registry, *tid, std::move(t.sig));
        }
        registry.next_tid = std::max(registry.next_tid, tid_successor(*tid));
    }
    // A file with nothing usable inserts nothing, so a later call tries it
    // again (reading it again only once it has changed).
    if (!registry.tid_to_sig.empty() || !registry.last_vals.empty())
        registries.emplace(aid, std::move(registry));
    else
        failed_files().remember(path, stamp);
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
