// Bad arguments at the C boundary, export by export: null pointers, zero
// lengths, handle 0, unknown and foreign handles, and capacities 0, 1 and one
// short of the answer. Where the output rule says nothing is written, a
// sentinel-filled buffer must come back untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "packet/packet.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "test_blobs.hpp"
#include "test_fusion_blobs.hpp"

namespace {

// Every output buffer starts filled with this byte, so any byte an export writes where it must not
// shows as a change.
constexpr char kSentinel = '\xA5';
// Views of a string's bytes as the C interface's pointer types; w needs a non-const string because
// the export writes through it.
const uint8_t* in(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* w(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// A compressor from a configuration with precision 4, flag 0 and no units or states.
uint64_t new_compressor() {
    const std::string cfg = qv_test::config_blob(4, 0);
    return qv_compressor_create_v1(in(cfg), cfg.size());
}

// A handle that was issued and freed, and so names nothing any more.
uint64_t freed_compressor() {
    const uint64_t h = new_compressor();
    qv_compressor_free_v1(h);
    return h;
}
uint64_t freed_state() {
    const uint64_t h = qv_fusion_state_create_v1();
    qv_fusion_state_free_v1(h);
    return h;
}

// One export with a byte result, bound to a handle where it takes one.
using Io = std::function<int32_t(uint64_t handle, const uint8_t* in, size_t len, uint8_t* out, size_t cap)>;

// The handle argument of fn is ignored by the plain exports and by the batch lambdas; handle,
// foreign and freed are tried only where handle is nonzero.
struct Export {
    const char* name;
    Io fn;
    std::string input;      // a valid input whose answer has the same length on every call
    uint64_t handle = 0;    // 0: the export takes no handle
    uint64_t foreign = 0;   // a live handle of the other registry
    uint64_t freed = 0;     // a handle that was issued and freed
    std::string answer = {};                // the answer to `input`, where known apart from the library
    std::vector<std::string> refused = {};  // further inputs of this export answered with 0
};

// Adapts a handle-free export to Io by dropping the handle.
Io plain(int32_t (*f)(const uint8_t*, size_t, uint8_t*, size_t) noexcept) {
    return [f](uint64_t, const uint8_t* i, size_t n, uint8_t* o, size_t c) { return f(i, n, o, c); };
}
Io with_handle(int32_t (*f)(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept) {
    return [f](uint64_t h, const uint8_t* i, size_t n, uint8_t* o, size_t c) { return f(h, i, n, o, c); };
}

// A placeholder export: it answers with a fixed refusal that names it.
Export placeholder(const char* name, int32_t (*f)(const uint8_t*, size_t, uint8_t*, size_t) noexcept) {
    // Each placeholder gets input "x" and no handles, and expects the refusal with its own name,
    // as in {"ok":false,"error":"qv_transporter_send_v1_not_implemented"}.
    return {name, plain(f), "x", 0, 0, 0, std::string(R"({"ok":false,"error":")") + name + R"(_not_implemented"})"};
}

// Builds the table anew on each call, with fresh compressors and a freshly seeded state, so one
// test's calls do not change another's handles.
std::vector<Export> exports_with_output() {
    const uint64_t comp = new_compressor();
    const uint64_t state = qv_fusion_state_create_v1();
    const std::string sig = "d.s.{TS}|r>\x01:\x01|";
    // Seeds source 7 with template 24 for sig and the values a and b; the seed export must answer
    // 1 for the table to be usable.
    const std::string seed = qv::test::seed_blob(7, {{24, sig, {"a", "b"}}});
    EXPECT_EQ(qv_fusion_state_seed_v1(state, in(seed), seed.size()), 1);

    qv_test::FactIn f;
    f.readings = {{"t1", "ok", 1.5, "Cel"}};
    const std::string fact = qv_test::fact_blob(f);
    // Full every time: the same answer on every call.
    const std::string batch = qv_test::batch_request(comp, 88'000'001, "", {{3, true, fact}});
    // A packet with cmd 63 for source 7 and template 24 whose body is the raw fact text itself.
    const std::string full = *qv::packet_write(63, 7, 24, "AYvP5WgA", "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|");
    std::string receive;  // the same full packet twice: the same answers on every call
    // The receive request: context 88000004, flags 0, count 2, an empty root given as length 0,
    // then each packet after its 32-bit length.
    qv::put_u64(receive, 88'000'004);
    qv::put_u32(receive, 0);
    qv::put_u32(receive, 2);
    qv::put_u32(receive, 0);
    for (int i = 0; i < 2; ++i) {
        qv::put_u32(receive, static_cast<uint32_t>(full.size()));
        receive += full;
    }

    // A state map and a unit the compressor rewrites, so the answer shows them.
    const std::string map_cfg = qv_test::config_blob(4, 0, {}, {{"ok", "OK"}});
    // A compressor whose state map turns "ok" into "OK", so the expected answer below differs from
    // the raw reading.
    const uint64_t map_comp = qv_compressor_create_v1(in(map_cfg), map_cfg.size());
    qv_test::FactIn kw;
    kw.readings = {{"t1", "Ok", 12.3456, "1000W"}};
    const std::string kw_fact = qv_test::fact_blob(kw);

    return {
        {"qv_standardize_json_v1", plain(qv_standardize_json_v1), "x", 0, 0, 0, "{}"},
        placeholder("qv_handshake_negotiate_v1", qv_handshake_negotiate_v1),
        placeholder("qv_node_dispatch_json_v1", qv_node_dispatch_json_v1),
        placeholder("qv_node_ensure_id_json_v1", qv_node_ensure_id_json_v1),
        placeholder("qv_node_transmit_json_v1", qv_node_transmit_json_v1),
        placeholder("qv_transporter_listen_v1", qv_transporter_listen_v1),
        placeholder("qv_transporter_send_v1", qv_transporter_send_v1),
        // Time, signature and two values, each after its 32-bit length; the
        // three counts first: 12 + 8 + 19 + (4 + 6) + (4 + 3) = 56 bytes.
        {"qv_auto_decompose_input", plain(qv_auto_decompose_input), "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|", 0, 0, 0,
         std::string("\0\0\0\x08\0\0\0\x13\0\0\0\x02", 12) + "AYvP5WgA" + "dev.ok.{TS}|t1>\x01:\x01|" +
             std::string("\0\0\0\x06", 4) + "OK.Cel" + std::string("\0\0\0\x03", 4) + "w7e",
         {"dev.ok.T", "d.s.T|\xC3|"}},  // no "|"; not UTF-8
        {"qv_compress_fact_v1", with_handle(qv_compress_fact_v1), kw_fact, map_comp, state, freed_compressor(),
         "dev.OK.AYvP5WgA|t1>OK.1,kW:w7e|", {kw_fact.substr(0, kw_fact.size() - 1)}},  // one byte short
        {"qv_fusion_state_apply_v1", with_handle(qv_fusion_state_apply_v1),
         qv::test::apply_blob(7, true, sig, {"a", "b"}), state, comp, freed_state()},
        {"qv_fusion_state_receive_apply_v1", with_handle(qv_fusion_state_receive_apply_v1),
         qv::test::receive_blob(7, 127, 24, "AYvP5WgA", ""), state, comp, freed_state()},
        {"qv_fusion_run_json_v1", plain(qv_fusion_run_json_v1),
         R"({"ctx_id":88000002,"raw_input":"7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|","strategy":"full"})"},
        {"qv_fusion_relay_json_v1", plain(qv_fusion_relay_json_v1),
         R"({"ctx_id":88000002,"raw_input":"7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|","strategy":"full"})"},
        {"qv_fusion_decompress_json_v1", plain(qv_fusion_decompress_json_v1),
         R"({"ctx_id":88000003,"packet_b64":")" + qv::base64_std_encode(full) + "\"}"},
        {"qv_pipeline_batch_v1", plain(qv_pipeline_batch_v1), batch},
        {"qv_pipeline_batch_flags_v1 (fact check)",
         [](uint64_t, const uint8_t* i, size_t n, uint8_t* o, size_t c) {
             // Flags 1 asks for the fact check in every packet; the batch text is the same as the
             // plain batch's.
             return qv_pipeline_batch_flags_v1(1, i, n, o, c);
         },
         batch},
        {"qv_pipeline_batch_flags_v1 (no flags)",
         [](uint64_t, const uint8_t* i, size_t n, uint8_t* o, size_t c) {
             // Flags 0 must give the same kind of answer as the plain batch export.
             return qv_pipeline_batch_flags_v1(0, i, n, o, c);
         },
         batch},
        {"qv_pipeline_receive_batch_v1", plain(qv_pipeline_receive_batch_v1), receive},
    };
}

// The placeholders (the first seven exports above) never read their input.
bool takes_input(const Export& e) {
    // Matched by name, so renaming an entry in the table needs the same name here;
    // qv_standardize_json_v1 is built without placeholder() yet counted here too.
    static const std::set<std::string_view> placeholders = {
        "qv_standardize_json_v1",   "qv_handshake_negotiate_v1", "qv_node_dispatch_json_v1",
        "qv_node_ensure_id_json_v1", "qv_node_transmit_json_v1", "qv_transporter_listen_v1",
        "qv_transporter_send_v1"};
    return placeholders.count(e.name) == 0;
}

// For each export, a 64 KiB buffer first gives the answer length n; then caps 0, 1 and n - 1 must
// return -n and leave the buffer all sentinel, a null buffer returns -n at any cap, and cap n
// returns n with nothing written past the answer.
TEST(CBoundary, CapacitiesAroundTheAnswer) {
    for (const Export& e : exports_with_output()) {
        SCOPED_TRACE(e.name);
        std::string big(1 << 16, kSentinel);
        const int32_t n = e.fn(e.handle, in(e.input), e.input.size(), w(big), big.size());
        // n above 1 keeps the cap n - 1 from being 0 a second time.
        ASSERT_GT(n, 1);
        const std::string answer = big.substr(0, static_cast<size_t>(n));
        // Where no answer is known apart from the library, the answer of this first call is still
        // compared with the exact-cap call below.
        if (!e.answer.empty()) {
            EXPECT_EQ(answer, e.answer);
        }
        for (size_t cap : {size_t{0}, size_t{1}, static_cast<size_t>(n) - 1}) {
            // Eight spare bytes past n show a write beyond the answer's length as well as one
            // beyond the cap.
            std::string buf(static_cast<size_t>(n) + 8, kSentinel);
            EXPECT_EQ(e.fn(e.handle, in(e.input), e.input.size(), w(buf), cap), -n) << "cap " << cap;
            EXPECT_EQ(buf, std::string(buf.size(), kSentinel)) << "cap " << cap;
        }
        // A null output takes no bytes at any cap, yet the return still tells the length needed.
        EXPECT_EQ(e.fn(e.handle, in(e.input), e.input.size(), nullptr, static_cast<size_t>(n) + 100), -n);
        EXPECT_EQ(e.fn(e.handle, in(e.input), e.input.size(), nullptr, 0), -n);
        std::string exact(static_cast<size_t>(n) + 8, kSentinel);
        EXPECT_EQ(e.fn(e.handle, in(e.input), e.input.size(), w(exact), static_cast<size_t>(n)), n);
        EXPECT_EQ(exact.substr(0, static_cast<size_t>(n)), answer);
        EXPECT_EQ(exact.substr(static_cast<size_t>(n)), std::string(8, kSentinel));  // no terminator
    }
}

// Null input with a nonzero length, null with zero, and a real pointer with zero length all answer
// 0, like each refused input; for handle exports, handle 0, a live handle of the other kind, a
// freed handle and all ones each answer 0 too.
TEST(CBoundary, NullAndEmptyInputsAndBadHandles) {
    for (const Export& e : exports_with_output()) {
        if (!takes_input(e)) continue;
        SCOPED_TRACE(e.name);
        std::string buf(4096, kSentinel);
        const std::string untouched = buf;
        EXPECT_EQ(e.fn(e.handle, nullptr, e.input.size(), w(buf), buf.size()), 0);
        EXPECT_EQ(e.fn(e.handle, nullptr, 0, w(buf), buf.size()), 0);
        EXPECT_EQ(e.fn(e.handle, in(e.input), 0, w(buf), buf.size()), 0);
        EXPECT_EQ(e.fn(e.handle, nullptr, 0, nullptr, 0), 0);
        for (const std::string& r : e.refused) EXPECT_EQ(e.fn(e.handle, in(r), r.size(), w(buf), buf.size()), 0) << r;
        if (e.handle != 0) {
            // All ones stands for a handle that was never issued.
            for (uint64_t h : {uint64_t{0}, e.foreign, e.freed, ~uint64_t{0}}) {
                EXPECT_EQ(e.fn(h, in(e.input), e.input.size(), w(buf), buf.size()), 0) << "handle " << h;
                EXPECT_EQ(e.fn(h, in(e.input), e.input.size(), nullptr, 0), 0) << "handle " << h;
            }
        }
        // One comparison covers every call above, since they all shared buf.
        EXPECT_EQ(buf, untouched);
    }
}

// The placeholders ignore their input entirely, null and empty included.
TEST(CBoundary, PlaceholdersIgnoreTheirInput) {
    for (const Export& e : exports_with_output()) {
        if (takes_input(e)) continue;
        SCOPED_TRACE(e.name);
        std::string a(128, kSentinel), b(128, kSentinel);
        // Handle 0 is passed because the placeholders take none.
        const int32_t n = e.fn(0, in(e.input), e.input.size(), w(a), a.size());
        EXPECT_GT(n, 0);
        // Null input with length 12345 must not be read, and the answer must equal the one given
        // for "x".
        EXPECT_EQ(e.fn(0, nullptr, 12345, w(b), b.size()), n);
        EXPECT_EQ(a, b);
    }
}

// Seeding refuses null or empty input and any handle that is not a live fusion state, then accepts
// the live one.
TEST(CBoundary, SeedAndHandleLifecycle) {
    const uint64_t state = qv_fusion_state_create_v1();
    const uint64_t comp = new_compressor();
    const std::string seed = qv::test::seed_blob(7, {});
    EXPECT_EQ(qv_fusion_state_seed_v1(state, nullptr, seed.size()), 0);
    EXPECT_EQ(qv_fusion_state_seed_v1(state, in(seed), 0), 0);
    for (uint64_t h : {uint64_t{0}, comp, freed_state(), ~uint64_t{0}})
        EXPECT_EQ(qv_fusion_state_seed_v1(h, in(seed), seed.size()), 0) << h;
    EXPECT_EQ(qv_fusion_state_seed_v1(state, in(seed), seed.size()), 1);

    // Each registry answers only for its own handles.
    EXPECT_EQ(qv_compressor_free_v1(state), 0);
    EXPECT_EQ(qv_fusion_state_free_v1(comp), 0);
    EXPECT_EQ(qv_compressor_free_v1(~uint64_t{0}), 0);
    EXPECT_EQ(qv_fusion_state_free_v1(~uint64_t{0}), 0);
    // Both handles survived the wrong-registry frees above, so each real free still answers 1.
    EXPECT_EQ(qv_fusion_state_free_v1(state), 1);
    EXPECT_EQ(qv_compressor_free_v1(comp), 1);

    const std::string cfg = qv_test::config_blob(0, 0);
    EXPECT_EQ(qv_compressor_create_v1(nullptr, cfg.size()), 0u);
    EXPECT_EQ(qv_compressor_create_v1(in(cfg), 0), 0u);
    // Every proper prefix of a valid configuration is refused with handle 0.
    for (size_t n = 1; n < cfg.size(); ++n) EXPECT_EQ(qv_compressor_create_v1(in(cfg), n), 0u) << n;
}

TEST(CBoundary, VersionBase62AndHeader) {
    std::string buf(32, kSentinel);
    // Caps 0, 1 and 25 are all refused with 0 and nothing written, so the version text with its
    // terminator needs more than 25 bytes.
    for (size_t cap : {0, 1, 25}) EXPECT_EQ(qv_dicore_version(w(buf), cap), 0) << cap;
    EXPECT_EQ(buf, std::string(32, kSentinel));

    // 62 is "10": three bytes with the NUL.
    char text[16];
    std::memset(text, kSentinel, sizeof text);
    EXPECT_EQ(qv_b62_encode_i64(62, nullptr, 16), 0);
    // Caps below 3 are refused whole; no cut-off text is written.
    for (size_t cap : {0, 1, 2}) EXPECT_EQ(qv_b62_encode_i64(62, text, cap), 0) << cap;
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, kSentinel));
    EXPECT_EQ(qv_b62_encode_i64(62, text, 3), 1);
    // The NUL is written and the byte after it keeps the sentinel.
    EXPECT_EQ(std::string(text, 4), std::string("10\0", 3) + kSentinel);

    int32_t ok = 7;
    // A null text decodes to 0 and clears the ok flag; ok may itself be null.
    EXPECT_EQ(qv_b62_decode_i64(nullptr, &ok), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(qv_b62_decode_i64(nullptr, nullptr), 0);
    EXPECT_EQ(qv_b62_decode_i64("Z", nullptr), 61);

    // A header-only packet: cmd 127, source 1, template 24, a time text of eight 'A's and an empty
    // body.
    const std::string hb = *qv::packet_write(127, 1, 24, "AAAAAAAA", "");
    uint64_t slots[10];
    std::memset(slots, kSentinel, sizeof slots);
    uint64_t sentinel_slots[10];
    std::memcpy(sentinel_slots, slots, sizeof slots);
    EXPECT_EQ(qv_parse_header_min(nullptr, hb.size(), slots, 9), 0);
    // Each of these lengths is too short for the header, and no call writes a slot.
    for (size_t len : {0, 1, 4, 5, 15}) EXPECT_EQ(qv_parse_header_min(in(hb), len, slots, 9), 0) << len;
    EXPECT_EQ(qv_parse_header_min(in(hb), hb.size(), nullptr, 9), 0);
    // The call needs room for ten slots though it fills only nine.
    for (size_t n : {0, 1, 8}) EXPECT_EQ(qv_parse_header_min(in(hb), hb.size(), slots, n), 0) << n;
    EXPECT_EQ(std::memcmp(slots, sentinel_slots, sizeof slots), 0);
    EXPECT_EQ(qv_parse_header_min(in(hb), hb.size(), slots, 10), 1);
    EXPECT_EQ(std::memcmp(&slots[9], &sentinel_slots[9], sizeof slots[9]), 0);  // only nine slots written

    // A null or empty input returns the initial value unchanged, for both checksums.
    EXPECT_EQ(qv_crc16_ccitt_pub(nullptr, 9, 0x1021, 0xBEEF), 0xBEEF);
    EXPECT_EQ(qv_crc16_ccitt_pub(in(hb), 0, 0x1021, 0xBEEF), 0xBEEF);
    EXPECT_EQ(qv_crc8(nullptr, 9, 0x07, 0x5A), 0x5A);
    EXPECT_EQ(qv_crc8(in(hb), 0, 0x07, 0x5A), 0x5A);
}

}  // namespace
