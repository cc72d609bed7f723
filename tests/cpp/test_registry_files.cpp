// Registry files: path layout, the exact file text, loading rules, silent
// failures, and that a writer killed mid-save never leaves a broken file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using qv::AidRegistry;
using qv::Registries;
using qv::Values;

using qv_test::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened reads as the empty string, which
// the load tests use as an invalid file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parent directories are made first because registry paths sit two directory levels below the
// root. Truncation matters because the tests rewrite one file with texts of different lengths, and
// a shorter text must not keep the old tail.
void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry in dir and below, as paths relative to it.
std::vector<std::string> tree(const std::string& dir) {
    // Sorted so that comparisons with an expected list do not depend on the order in which the
    // directory yields its entries.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The two directory levels come from the id written as ten zero-padded digits: 12345678 is
// 0012345678, giving 00 then 12, and 4294967295 gives 42 then 94. A trailing slash on the root is
// not doubled, and a relative root stays relative.
TEST(RegistryFiles, Path) {
    const std::vector<std::tuple<std::string, uint32_t, std::string>> cases = {
        {"/r", 42, "/r/00/00/42.json"},
        {"/r", 12345678, "/r/00/12/12345678.json"},
        {"/r", 4294967295u, "/r/42/94/4294967295.json"},
        {"/r", 0, "/r/00/00/0.json"},
        {"/r", 1000000000, "/r/10/00/1000000000.json"},
        {"/r/", 42, "/r/00/00/42.json"},
        {"rel/dir", 7, "rel/dir/00/00/7.json"},
    };
    for (const auto& [root, aid, want] : cases) EXPECT_EQ(qv::registry_path(root, aid), want) << root << " " << aid;
}

// Fills both directions of the signature map so they mirror each other, adds a last_vals entry
// only when values are given, and keeps next_tid at the largest successor seen, whatever order the
// templates are listed in.
AidRegistry make_registry(const std::vector<std::tuple<uint32_t, std::string, std::optional<Values>>>& templates) {
    AidRegistry r;
    for (const auto& [tid, sig, values] : templates) {
        r.sig_to_tid[sig] = tid;
        r.tid_to_sig[tid] = sig;
        if (values) r.last_vals[tid] = *values;
        r.next_tid = std::max(r.next_tid, qv::tid_successor(tid));
    }
    return r;
}

// The values are written as base64 strings inside last_vals_bin, with two-space indentation per
// level and the aid as a quoted string.
TEST(RegistryFiles, SerialiseWorkedExample) {
    AidRegistry r = make_registry({{24, "S", Values{"21", "7"}}});
    EXPECT_EQ(qv::registry_serialise(r, 42),
              "{\n"
              "  \"aid\": \"42\",\n"
              "  \"templates\": {\n"
              "    \"24\": {\n"
              "      \"sig\": \"S\",\n"
              "      \"last_vals_bin\": [\n"
              "        \"MjE=\",\n"
              "        \"Nw==\"\n"
              "      ]\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(RegistryFiles, SerialiseLayoutAndEscaping) {
    EXPECT_EQ(qv::registry_serialise(AidRegistry{}, 4294967295u),
              "{\n  \"aid\": \"4294967295\",\n  \"templates\": {}\n}");

    AidRegistry r = make_registry({
        {30, "t=\x01 \"q\" \\ \t\n\r\b\f\x1f \xc3\xa9 {TS}", Values{"\x00\xff"s}},
        {24, "a\x01", std::nullopt},  // no last_vals entry
        {25, "b", Values{}},          // an empty entry
        {26, "bad \xff utf8", Values{"", "x"}},
    });
    EXPECT_EQ(qv::registry_serialise(r, 7),
              "{\n"
              "  \"aid\": \"7\",\n"
              "  \"templates\": {\n"
              "    \"24\": {\n"
              "      \"sig\": \"a\\u0001\",\n"
              "      \"last_vals_bin\": []\n"
              "    },\n"
              "    \"25\": {\n"
              "      \"sig\": \"b\",\n"
              "      \"last_vals_bin\": []\n"
              "    },\n"
              "    \"26\": {\n"
              "      \"sig\": \"\",\n"
              "      \"last_vals_bin\": [\n"
              "        \"\",\n"
              "        \"eA==\"\n"
              "      ]\n"
              "    },\n"
              "    \"30\": {\n"
              "      \"sig\": \"t=\\u0001 \\\"q\\\" \\\\ \\t\\n\\r\\b\\f\\u001f \xc3\xa9 {TS}\",\n"
              "      \"last_vals_bin\": [\n"
              "        \"AP8=\"\n"
              "      ]\n"
              "    }\n"
              "  }\n"
              "}");
}

// A nullopt value list means the loaded registry must have no last_vals entry for that id at all,
// which is a different result from an entry holding an empty list.
struct Expected {
    std::map<uint32_t, std::pair<std::string, std::optional<Values>>> templates;  // tid -> sig, last_vals entry
    uint32_t next_tid;
};

// Checks every expected id in both maps and checks that a last_vals entry exists exactly when one
// is expected. An ASSERT failure here ends only this helper, so the calling test goes on to its
// next case.
void expect_registry(const AidRegistry& r, const Expected& want) {
    EXPECT_EQ(r.next_tid, want.next_tid);
    EXPECT_EQ(r.tid_to_sig.size(), want.templates.size());
    for (const auto& [tid, entry] : want.templates) {
        SCOPED_TRACE(tid);
        const auto& [sig, values] = entry;
        auto s = r.tid_to_sig.find(tid);
        ASSERT_NE(s, r.tid_to_sig.end());
        EXPECT_EQ(s->second, sig);
        auto t = r.sig_to_tid.find(sig);
        ASSERT_NE(t, r.sig_to_tid.end());
        EXPECT_EQ(t->second, tid);
        auto v = r.last_vals.find(tid);
        EXPECT_EQ(v != r.last_vals.end(), values.has_value());
        if (v != r.last_vals.end() && values) {
            EXPECT_EQ(v->second, *values);
        }
    }
}

// Each case overwrites the same file and loads it into a fresh Registries, so no case sees state
// left by another. Notable traces: of the six values, only "Nw==", "" and "QUJD" survive; when
// every value is dropped there is no entry at all. Only "+7" and "0042" are accepted as ids,
// giving next_tid 43. The file's own "aid" member is ignored. A template without "sig" refuses the
// whole file rather than just that template.
TEST(RegistryFiles, LoadRules) {
    struct Case {
        std::string file;
        std::optional<Expected> want;  // nullopt: nothing inserted
    };
    const std::vector<Case> cases = {
        {R"({"templates":{"24":{"sig":"a"}}})", Expected{{{24, {"a", std::nullopt}}}, 25}},
        {R"({"aid":"999","templates":{"5":{"sig":"a","last_vals_bin":["MjE="]},"30":{"sig":"b"}}})",
         Expected{{{5, {"a", Values{"21"}}}, {30, {"b", std::nullopt}}}, 31}},
        {R"({"templates":{"10":{"sig":"a"}}})", Expected{{{10, {"a", std::nullopt}}}, 24}},
        // values that are not canonical base64 are skipped one by one
        {R"({"templates":{"24":{"sig":"a","last_vals_bin":["Nw","Nw==","Nx==","!!!!","","QUJD"]}}})",
         Expected{{{24, {"a", Values{"7", "", "ABC"}}}}, 25}},
        {R"({"templates":{"24":{"sig":"a","last_vals_bin":["Nw","*"]}}})", Expected{{{24, {"a", std::nullopt}}}, 25}},
        // names that are not ids are skipped; "+" and leading zeros are allowed
        {R"({"templates":{"abc":{"sig":"a"},"-1":{"sig":"b"},"+7":{"sig":"c"},"0042":{"sig":"d"},
            "4294967296":{"sig":"e"}," 8":{"sig":"f"},"9 ":{"sig":"g"},"":{"sig":"h"},"+":{"sig":"i"},
            "++3":{"sig":"j"},"1e1":{"sig":"k"},"0x10":{"sig":"l"}}})",
         Expected{{{7, {"c", std::nullopt}}, {42, {"d", std::nullopt}}}, 43}},
        {R"({"templates":{"4294967295":{"sig":"m","last_vals_bin":["QQ=="]}}})",
         Expected{{{4294967295u, {"m", Values{"A"}}}}, 4294967295u}},
        {R"({"templates":{"0":{"sig":"z"}}})", Expected{{{0, {"z", std::nullopt}}}, 24}},
        // the signature's bytes as read (escapes decoded)
        {R"({"templates":{"24":{"sig":"x\u0001{TS}\u00e9"}}})", Expected{{{24, {"x\x01{TS}\xc3\xa9", std::nullopt}}}, 25}},
        // unknown members are skipped whatever number they hold
        {R"({"trace":340282366920938463463374607431768211455,"templates":{"24":{"sig":"a","w":[1e400,-0.0]}}})",
         Expected{{{24, {"a", std::nullopt}}}, 25}},
        // nothing usable: nothing inserted
        {R"({"templates":{}})", std::nullopt},
        {R"({"aid":"42"})", std::nullopt},
        {R"({"templates":{"abc":{"sig":"a"}}})", std::nullopt},
        // invalid files
        {R"({"templates":{"24":{"last_vals_bin":[]}}})", std::nullopt},
        {R"({"templates":{"24":{"sig":"a"}}}})", std::nullopt},
        {"", std::nullopt},
        {R"({"templates":{"24":{"sig":"a"})", std::nullopt},
    };
    TempDir dir;
    const std::string path = qv::registry_path(dir.path(), 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(path, c.file);
        Registries regs;
        qv::registry_load(regs, 42, dir.path());
        // Checking both contains and size shows that a load adds no key other than the one asked
        // for.
        ASSERT_EQ(regs.contains(42), c.want.has_value());
        EXPECT_EQ(regs.size(), c.want ? 1u : 0u);
        if (c.want) expect_registry(regs.at(42), *c.want);
    }
}

// A symlink is followed, but only a regular file at its end is read.
TEST(RegistryFiles, SymlinksAreFollowedOnlyToRegularFiles) {
    // The targets cover a regular file, a chain of two links, a dangling link, a character device
    // and a directory.
    TempDir dir;
    const std::string path = qv::registry_path(dir.path(), 42);
    const std::string target = dir.path() + "/target.json";
    write_file(target, R"({"templates":{"24":{"sig":"a"}}})");
    fs::create_directories(fs::path(path).parent_path());
    const std::vector<std::pair<std::string, bool>> cases = {
        {target, true},
        {dir.path() + "/link.json", true},  // a chain: link.json -> target.json
        {dir.path() + "/missing.json", false},
        {"/dev/null", false},
        {dir.path(), false},
    };
    fs::create_symlink(target, dir.path() + "/link.json");
    for (const auto& [to, loads] : cases) {
        SCOPED_TRACE(to);
        // The link at the registry path is replaced each round. On the first round nothing is
        // there yet, and remove simply returns false.
        fs::remove(path);
        fs::create_symlink(to, path);
        Registries regs;
        qv::registry_load(regs, 42, dir.path());
        EXPECT_EQ(regs.contains(42), loads);
    }
}

// Memory always wins over the file once something has been loaded. A load that found nothing
// usable leaves no trace in the map, so a later call reads the file again.
TEST(RegistryFiles, LoadNeverReplacesMemoryAndRetriesWhenNothingWasUsable) {
    TempDir dir;
    const std::string path = qv::registry_path(dir.path(), 42);
    Registries regs;
    qv::registry_load(regs, 42, dir.path());  // no file
    EXPECT_TRUE(regs.empty());
    write_file(path, R"({"templates":{}})");
    qv::registry_load(regs, 42, dir.path());
    EXPECT_TRUE(regs.empty());
    write_file(path, R"({"templates":{"24":{"sig":"a"}}})");
    qv::registry_load(regs, 42, dir.path());  // tried again
    ASSERT_TRUE(regs.contains(42));
    write_file(path, R"({"templates":{"24":{"sig":"b"},"25":{"sig":"c"}}})");
    qv::registry_load(regs, 42, dir.path());
    EXPECT_EQ(regs.at(42).tid_to_sig.at(24), "a");
    EXPECT_EQ(regs.at(42).tid_to_sig.size(), 1u);
    // other sources and other roots are separate files
    qv::registry_load(regs, 43, dir.path());
    EXPECT_FALSE(regs.contains(43));
    qv::registry_load(regs, 44, "");
    EXPECT_FALSE(regs.contains(44));
}

// An unusable file is remembered so it is not read again, but any change of
// it is seen: in place with the same size right after the failed read, in
// place once the failure was remembered (even with the old modification time
// put back), or a rename of a new file into place.
TEST(RegistryFiles, AnUnusableFileIsReadAgainOnceItChanges) {
    // The bad and good texts have equal sizes, so the file's size alone cannot reveal that it was
    // rewritten.
    TempDir dir;
    const std::string bad = R"({"templates":{"24":{"sig":777}}})";
    const std::string good_same_size = R"({"templates":{"24":{"sig":"a"}}})";
    ASSERT_EQ(bad.size(), good_same_size.size());
    // Each call uses a fresh Registries. The "still unusable" checks below therefore show that the
    // memory of a failed file lives outside any Registries object.
    auto loads = [&](uint32_t aid) {
        Registries regs;
        qv::registry_load(regs, aid, dir.path());
        return regs.contains(aid);
    };
    auto path = [&](uint32_t aid) { return qv::registry_path(dir.path(), aid); };

    write_file(path(41), bad);
    EXPECT_FALSE(loads(41));
    write_file(path(41), good_same_size);  // likely within the same clock tick
    EXPECT_TRUE(loads(41));

    // Let three bad files settle (their times well in the past), then fail on them.
    for (uint32_t aid : {42u, 43u, 44u}) write_file(path(aid), bad);
    // Waits until both the modification and status-change times of the last file written are at
    // least three seconds old, so the failures below are read from files the comment above calls
    // settled.
    for (;;) {
        struct stat st {};
        ASSERT_EQ(::stat(path(44).c_str(), &st), 0);
        if (::time(nullptr) >= std::max(st.st_mtime, st.st_ctime) + 3) break;
        ::usleep(100'000);
    }
    for (uint32_t aid : {42u, 43u, 44u}) {
        EXPECT_FALSE(loads(aid));
        EXPECT_FALSE(loads(aid));  // unchanged: still unusable
    }
    write_file(path(42), good_same_size);
    EXPECT_TRUE(loads(42));

    // The old access and modification times are put back after the rewrite. utimensat itself
    // updates the status-change time, so only that time and the content show the change.
    struct stat old {};
    ASSERT_EQ(::stat(path(43).c_str(), &old), 0);
    write_file(path(43), good_same_size);
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(43).c_str(), times, 0), 0);
    EXPECT_TRUE(loads(43));

    // A save writes a new file and renames it into place over the remembered bad one.
    Registries regs;
    regs[44] = make_registry({{24, "S", Values{"1"}}});
    qv::registry_save(regs, 44, dir.path());
    EXPECT_TRUE(loads(44));
}

TEST(RegistryFiles, SaveWritesTheSerialisedTextWithModes) {
    TempDir dir;
    // A fixed umask of 022 makes the expected modes 0644 and 0755 predictable. The old mask is
    // restored right after the save, before any assertion can end the test.
    const mode_t old_mask = ::umask(022);
    Registries regs;
    regs[42] = make_registry({{24, "S", Values{"21", "7"}}});
    const std::string root = dir.path() + "/deeper/root";  // missing parents are created
    qv::registry_save(regs, 42, root);
    ::umask(old_mask);
    const std::string path = qv::registry_path(root, 42);
    EXPECT_EQ(read_file(path), qv::registry_serialise(regs[42], 42));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission and special bits are compared, not the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((root + "/00/00").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir.path() + "/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // a second save replaces the content, and leaves no temporary file
    regs[42].last_vals[24] = {"8"};
    qv::registry_save(regs, 42, root);
    EXPECT_EQ(read_file(path), qv::registry_serialise(regs[42], 42));
    // Only the two directories and the final file remain, so no temporary file is left by either
    // save.
    EXPECT_EQ(tree(root), (std::vector<std::string>{"00", "00/00", "00/00/42.json"}));
}

TEST(RegistryFiles, SaveWithoutRootOrEntryWritesNothing) {
    TempDir dir;
    Registries regs;
    regs[42] = make_registry({{24, "S", Values{"1"}}});
    const std::string cwd = fs::current_path().string();
    // The working directory moves into the temp directory, so a save that used the empty root as a
    // relative path would leave files there and fail the tree check.
    fs::current_path(dir.path());
    qv::registry_save(regs, 42, "");
    qv::registry_save(regs, 43, dir.path());  // no entry for 43
    fs::current_path(cwd);
    EXPECT_TRUE(tree(dir.path()).empty());
}

// A root with a NUL byte would be cut short by the system and name another
// path ("<dir>/a" here), so such a root is treated as unusable.
TEST(RegistryFiles, RootWithNulByteIsUnusable) {
    TempDir dir;
    // The s suffix keeps the NUL inside the std::string. Its C string stops at "<dir>/a".
    const std::string root = dir.path() + "/a\0b"s;
    Registries regs;
    regs[42] = make_registry({{24, "S", Values{"1"}}});
    qv::registry_save(regs, 42, root);
    EXPECT_TRUE(tree(dir.path()).empty());
    // A valid file is placed exactly where a cut-short root would lead, so a load that went there
    // would succeed and fail the test.
    write_file(dir.path() + "/a", qv::registry_serialise(regs[42], 42));
    Registries fresh;
    qv::registry_load(fresh, 42, root);
    EXPECT_TRUE(fresh.empty());
}

TEST(RegistryFiles, FailedSavesAreSilentAndLeaveNothingBehind) {
    TempDir dir;
    Registries regs;
    regs[42] = make_registry({{24, "S", Values{"1"}}});
    // The root is a file: no directory can be made under it.
    const std::string file_root = dir.path() + "/plain";
    // The save must not throw, and the plain file it cannot descend into must keep its content.
    write_file(file_root, "x");
    qv::registry_save(regs, 42, file_root);
    EXPECT_EQ(read_file(file_root), "x");
    // The target is a directory: the rename fails and the temporary file goes.
    const std::string root = dir.path() + "/r";
    // A directory occupies the target file name, so the final rename cannot replace it.
    fs::create_directories(qv::registry_path(root, 42));
    qv::registry_save(regs, 42, root);
    EXPECT_EQ(tree(root), (std::vector<std::string>{"00", "00/00", "00/00/42.json"}));
    EXPECT_TRUE(fs::is_directory(qv::registry_path(root, 42)));
}

TEST(RegistryFiles, SaveThenLoadIntoAFreshContextRoundTrips) {
    TempDir dir;
    Registries regs;
    // Two ids are saved to separate files. The loaded copies differ from memory in two ways: the
    // empty value list comes back as no entry, and the non-UTF-8 signature comes back empty.
    // next_tid 301 follows from the highest id, 300.
    regs[42] = make_registry({
        {24, "t=\x01;h={TS}", Values{"21", "7"}},
        {25, "bin {TS} \x01\x01", Values{"\x00\x01\xfe\xff"s, ""}},
        {26, "no values {TS}", std::nullopt},
        {27, "empty values {TS}", Values{}},
        {300, "big id \"quoted\" \\ {TS}", Values{"x"}},
        {40, "not utf8 \xff {TS}", Values{"y"}},
    });
    regs[7] = make_registry({{24, "other source", Values{"1"}}});
    qv::registry_save(regs, 42, dir.path());
    qv::registry_save(regs, 7, dir.path());

    Registries fresh;
    qv::registry_load(fresh, 42, dir.path());
    qv::registry_load(fresh, 7, dir.path());
    ASSERT_EQ(fresh.size(), 2u);
    expect_registry(fresh.at(42), Expected{{
                                               {24, {"t=\x01;h={TS}", Values{"21", "7"}}},
                                               {25, {"bin {TS} \x01\x01", Values{"\x00\x01\xfe\xff"s, ""}}},
                                               {26, {"no values {TS}", std::nullopt}},
                                               {27, {"empty values {TS}", std::nullopt}},
                                               {300, {"big id \"quoted\" \\ {TS}", Values{"x"}}},
                                               {40, {"", Values{"y"}}},  // written as the empty text
                                           },
                                           301});
    expect_registry(fresh.at(7), Expected{{{24, {"other source", Values{"1"}}}}, 25});
}

// A writer killed at a random moment in a tight loop of saves must leave the
// old or the new text, never a partial one. Rounds are bounded (about a
// second in total).
TEST(RegistryFiles, KilledWriterNeverLeavesABrokenFile) {
    TempDir dir;
    const std::string root = dir.path();
    Registries small, large;
    small[42] = make_registry({{24, "small {TS}", Values{"1"}}});
    // Two hundred templates, each with 200 control bytes that serialise as six-character escapes
    // and twenty 40-byte values, make the large text long. A kill is then likely to land while it
    // is being written.
    for (uint32_t t = 24; t < 224; ++t) {
        large[42].tid_to_sig[t] = "template " + std::to_string(t) + " " + std::string(200, '\x01') + " {TS}";
        large[42].last_vals[t] = Values(20, std::string(40, static_cast<char>(t)));
    }
    const std::string small_text = qv::registry_serialise(small[42], 42);
    const std::string large_text = qv::registry_serialise(large[42], 42);
    const std::string path = qv::registry_path(root, 42);
    qv::registry_save(small, 42, root);
    ASSERT_EQ(read_file(path), small_text);

    // A fixed seed makes the sequence of sleep lengths the same on every run.
    std::mt19937 rng(99);
    for (int round = 0; round < 60; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child saves the large and small texts alternately until it is killed, and never
        // returns into the test framework.
        if (pid == 0) {
            for (;;) {
                qv::registry_save(large, 42, root);
                qv::registry_save(small, 42, root);
            }
        }
        ::usleep(2000 + rng() % 15000);
        ::kill(pid, SIGKILL);
        int status = 0;
        // Reaping the child both avoids a zombie and ensures no save is still running when the
        // file is read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string text = read_file(path);
        ASSERT_TRUE(text == small_text || text == large_text) << "round " << round << ": " << text.size() << " bytes";
        ASSERT_TRUE(qv::parse_registry_file(text).has_value());
    }
}

}  // namespace
