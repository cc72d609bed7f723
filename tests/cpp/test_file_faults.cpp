// Registry persistence that cannot read or write its files: every road still
// answers as without faults, and what the contexts hold in memory is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

}  // namespace
