// Registry persistence that cannot read or write its files: every road still
// answers as without faults, and what the contexts hold in memory is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "pipeline/registry_files.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "support/json_quote.hpp"
#include "support/temp_dir.hpp"
#include "test_blobs.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;

using qv_test::TempDir;

void write_file(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every file below root, with its contents: what the roads left on disk.
std::string tree(const std::string& root) {
    std::string out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fs::exists(root, ec) ? "file:" + read_file(root) : "none";
    std::vector<std::string> lines;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
        lines.push_back(e.path().string() + (e.is_regular_file() ? "=" + read_file(e.path().string()) : "/"));
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
}

using qv_test::json_str;

uint64_t fresh_ctx() {
    static uint64_t next = 7'000'000;
    return ++next;
}

using IoFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;
std::string call(IoFn fn, const std::string& in) {
    std::string buf(1 << 16, '\0');
    const int32_t r = fn(reinterpret_cast<const uint8_t*>(in.data()), in.size(), reinterpret_cast<uint8_t*>(buf.data()),
                         buf.size());
    EXPECT_GT(r, 0);
    buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return buf;
}

std::string run(uint64_t ctx, const std::string& raw, const std::string& root) {
    return call(qv_fusion_run_json_v1, "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_str(raw) +
                                           ",\"registry_root\":" + json_str(root) + "}");
}

std::string decompress(uint64_t ctx, const std::string& packet, const std::string& root) {
    return call(qv_fusion_decompress_json_v1, "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                                                  qv::base64_std_encode(packet) +
                                                  "\",\"registry_root\":" + json_str(root) + "}");
}

uint64_t compressor() {
    static const uint64_t h = [] {
        const std::string cfg = qv_test::config_blob(4, 0);
        return qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    }();
    return h;
}

// The commands of a batch's packets, 0 for an empty entry.
std::vector<int> batch(uint64_t ctx, const std::string& root, const std::vector<double>& values) {
    std::vector<qv_test::BatchItem> items;
    for (double v : values) {
        qv_test::FactIn f;
        f.readings = {{"t1", "ok", v, "Cel"}};
        items.push_back({7, false, qv_test::fact_blob(f)});
    }
    const std::string req = qv_test::batch_request(compressor(), ctx, root, items);
    const std::string answer = call(qv_pipeline_batch_v1, req);
    std::vector<int> cmds;
    qv::ByteReader r(answer);
    uint32_t n = 0;
    std::string_view p;
    EXPECT_TRUE(r.u32(n) && n == values.size());
    while (r.u32(n) && r.bytes(n, p)) cmds.push_back(p.empty() ? 0 : static_cast<uint8_t>(p[0]));
    return cmds;
}

const std::string kText1 = "dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|";
const std::string kText2 = "dev.ok.AYvP5WgA|t1>OK.Cel:w7f|t2>OK.Pa:1|";

// Sender and receiver through a faulty root: full, heartbeat and differential
// packets all come out and decode, so both sides kept their state in memory.
void all_roads_answer(const std::string& root) {
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    const std::string texts[] = {kText1, kText1, kText2, kText2, kText1};
    const int kinds[] = {63, 127, 170, 127, 170};
    for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string p = run(tx, "7;" + texts[i], root);
        ASSERT_FALSE(p.empty()) << i;
        EXPECT_EQ(static_cast<uint8_t>(p[0]), kinds[i]) << i;
        EXPECT_EQ(decompress(rx, p, root), qv::test::object_text(texts[i], p)) << i;
    }
    // The batch road: a full packet, then a heartbeat and a differential from memory.
    EXPECT_EQ(batch(fresh_ctx(), root, {1.0, 1.0, 2.0}), (std::vector<int>{63, 127, 170}));
}

struct Fault {
    const char* name;
    // Prepares the fault under dir and returns the registry root to use.
    std::function<std::string(const std::string& dir)> make;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> f = {
        {"root is a regular file",
         [](const std::string& dir) {
             write_file(dir + "/plain", "not a directory");
             return dir + "/plain";
         }},
        {"root lies under a regular file",
         [](const std::string& dir) {
             write_file(dir + "/plain", "not a directory");
             return dir + "/plain/registry";
         }},
        {"a file stands where a registry directory belongs",
         [](const std::string& dir) {
             write_file(dir + "/r/00", "in the way");
             return dir + "/r";
         }},
        {"a directory stands where the registry file belongs",
         [](const std::string& dir) {
             fs::create_directories(qv::registry_path(dir + "/r", 7));
             return dir + "/r";
         }},
        {"root is a path no directory can have",
         [](const std::string& dir) { return dir + "/" + std::string(300, 'x') + "/deeper"; }},
    };
    return f;
}

TEST(FileFaults, EveryRoadAnswersAndNothingIsWrittenThrough) {
    for (const auto& fault : faults()) {
        SCOPED_TRACE(fault.name);
        TempDir dir;
        const std::string root = fault.make(dir.path());
        const std::string before = tree(dir.path());
        all_roads_answer(root);
        EXPECT_EQ(tree(dir.path()), before);  // the obstacle is left as it was
    }
}

// A read-only root refuses writes to anyone but the superuser, for whom the
// permission bits mean nothing; there the roads must simply work as usual.
TEST(FileFaults, ReadOnlyRoot) {
    TempDir dir;
    const std::string root = dir.path() + "/ro";
    fs::create_directories(root);
    ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
    all_roads_answer(root);
    if (::geteuid() != 0) {
        EXPECT_TRUE(fs::is_empty(root));
    }
}

// A registry file that cannot be used is ignored: the source starts afresh,
// and the first save replaces the file with a sound one that a new context
// then loads.
TEST(FileFaults, CorruptOrTruncatedRegistryFile) {
    // A sound file for source 7 with the template of kText1, to be cut short.
    TempDir good;
    run(fresh_ctx(), "7;" + kText1, good.path());
    const std::string sound = read_file(qv::registry_path(good.path(), 7));
    ASSERT_FALSE(sound.empty());

    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty", ""},
        {"not JSON", "registry"},
        {"truncated", sound.substr(0, sound.size() / 2)},
        {"last byte missing", sound.substr(0, sound.size() - 1)},
        {"not UTF-8", "\xff\xfe{}"},
        {"wrong member type", R"({"templates":{"24":{"sig":5}}})"},
        {"templates not an object", R"({"templates":[1,2]})"},
        {"trailing garbage", sound + "x"},
        {"a NUL inside", sound.substr(0, 10) + std::string(1, '\0') + sound.substr(10)},
    };
    for (const auto& [name, text] : contents) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string file = qv::registry_path(dir.path(), 7);
        write_file(file, text);
        all_roads_answer(dir.path());
        // The saves replaced the bad file: a new context learns from it.
        const std::string after = read_file(file);
        EXPECT_NE(after, text);
        const std::string p = run(fresh_ctx(), "7;" + kText1, dir.path());
        EXPECT_EQ(static_cast<uint8_t>(p[0]), 127) << after;
    }
}

// A sound file whose directory can no longer be written: the load still
// works, the saves fail silently, and memory goes on from what was loaded.
TEST(FileFaults, LoadableButNotWritable) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
    TempDir dir;
    const uint64_t tx = fresh_ctx();
    run(tx, "7;" + kText1, dir.path());
    const std::string file = qv::registry_path(dir.path(), 7);
    const std::string saved = read_file(file);
    const std::string leaf = fs::path(file).parent_path().string();
    ASSERT_EQ(::chmod(leaf.c_str(), 0555), 0);
    const uint64_t tx2 = fresh_ctx();
    EXPECT_EQ(static_cast<uint8_t>(run(tx2, "7;" + kText1, dir.path())[0]), 127);  // loaded
    EXPECT_EQ(static_cast<uint8_t>(run(tx2, "7;" + kText2, dir.path())[0]), 170);  // save fails
    EXPECT_EQ(static_cast<uint8_t>(run(tx2, "7;" + kText2, dir.path())[0]), 127);  // memory kept it
    EXPECT_EQ(read_file(file), saved);
}

// What a hostile deployment can put at a registry file's path. None of them
// may be waited on or read in full: each counts as a missing file.
struct Hostile {
    const char* name;
    std::function<void(const std::string& path)> make;  // path's directory exists
};

void sparse_file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // a hole: no disk used
    ::close(fd);
}

const std::vector<Hostile>& hostile_objects() {
    static const std::vector<Hostile> h = {
        {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a symlink to a FIFO",
         [](const std::string& p) {
             ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0644), 0);
             ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
         }},
        {"a symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        {"a sparse file of 1 GiB", [](const std::string& p) { sparse_file(p, uint64_t(1) << 30); }},
        {"a sparse file one byte above the cap",
         [](const std::string& p) { sparse_file(p, qv::kRegistryFileMaxBytes + 1); }},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"a symlink to a directory",
         [](const std::string& p) { ASSERT_EQ(::symlink(fs::path(p).parent_path().c_str(), p.c_str()), 0); }},
        {"a UNIX socket",
         [](const std::string& p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof addr.sun_path);
             std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);  // the socket file stays
         }},
    };
    return h;
}

// Puts the hostile object at the registry path of source 7 under root,
// replacing whatever an earlier save left there.
void place(const Hostile& h, const std::string& root) {
    const std::string path = qv::registry_path(root, 7);
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(path + ".fifo", ec);
    fs::create_directories(fs::path(path).parent_path());
    h.make(path);
}

long peak_rss_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Every road meets the object afresh and answers exactly as it does without
// a root. The calls run on a thread with a generous bound, so a call that
// blocks fails the test instead of hanging the suite; the bound is a hang
// guard, not a speed limit.
TEST(FileFaults, HostileObjectsAtTheRegistryPathCountAsMissing) {
    const uint64_t tx = fresh_ctx();
    const std::string p1 = run(tx, "7;" + kText1, "");
    const std::string heartbeat = run(tx, "7;" + kText1, "");
    ASSERT_EQ(static_cast<uint8_t>(heartbeat[0]), 127);
    const std::string lost = decompress(fresh_ctx(), heartbeat, "");  // the receiver lacks the template
    const std::vector<int> batched = batch(fresh_ctx(), "", {1.0, 1.0});
    ASSERT_EQ(batched, (std::vector<int>{63, 127}));

    const long rss_before = peak_rss_kib();
    for (const Hostile& h : hostile_objects()) {
        SCOPED_TRACE(h.name);
        TempDir dir;
        const std::string& root = dir.path();
        auto calls = std::async(std::launch::async, [&] {
            place(h, root);
            EXPECT_EQ(run(fresh_ctx(), "7;" + kText1, root), p1);
            place(h, root);
            EXPECT_EQ(decompress(fresh_ctx(), heartbeat, root), lost);
            place(h, root);
            EXPECT_EQ(batch(fresh_ctx(), root, {1.0, 1.0}), batched);
        });
        if (calls.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: a call blocked on %s at the registry path\n", h.name);
            std::fflush(stderr);
            std::_Exit(1);  // the blocked thread cannot be joined
        }
        calls.get();
    }
    // Nothing was read in full: a 1 GiB read alone would add a GiB here.
    EXPECT_LT(peak_rss_kib() - rss_before, 256L * 1024) << "KiB";
}

}  // namespace
