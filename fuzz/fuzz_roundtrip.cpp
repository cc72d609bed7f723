// Generated facts: compress, sender road (run or batch), receiver road. For
// a short stream of facts of one shape on fresh contexts, the receiver must
// spell out exactly the fact the sender compressed, whatever packet kind
// (full, heartbeat, differential) carried it. Both ends run with the fact
// check on: a receiver in step with its sender never refuses a fact.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "fuzz_util.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/fact_object.hpp"
#include "pipeline/packet_meta.hpp"
#include "quandralveth_dicore.h"
#include "support/batch_request.hpp"
#include "support/json_quote.hpp"

namespace {

int32_t batch_checked(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_pipeline_batch_flags_v1(1, in, in_len, out, out_cap);
}

// Words without the fact text's separators, so every field survives
// decomposition and rebuilding; multi-byte characters and white space included.
std::string word(FuzzedDataProvider& p) {
    static const char* const kPieces[] = {"a", "b", "c", "X", "Y", "Z", "0", "1", "9", "_", "-", "+",
                                          "/", " ", "%", "~", "\t", "\xc3\xa9", "\xc2\xb0", "e", "k"};
    std::string s;
    const size_t n = p.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n; ++i) s += kPieces[p.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
    return s;
}

void str(std::string& b, std::string_view s) {
    qv::put_u32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}
void opt(std::string& b, const std::optional<std::string>& s) {
    if (s) {
        str(b, *s);
    } else {
        qv::put_u32(b, 0xFFFFFFFFu);
    }
}

uint64_t compressor() {
    static uint64_t h = [] {
        const unsigned char cfg[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return qv_compressor_create_v1(cfg, sizeof cfg);
    }();
    return h;
}

// What the receiver should answer for `text` carried by `packet`.
std::string expected_answer(std::string_view text, std::string_view packet) {
    qv::PacketHeader h;
    QV_FUZZ_CHECK(qv::parse_header(packet, h) == qv::HeaderStatus::kOk);
    return qv::fact_answer(text, h);
}

struct Shape {
    std::string id, s;
    std::vector<std::string> rid, rs, ru;
    std::optional<std::string> geohash, url, msg;
};

std::string fact_blob(const Shape& sh, double ts, const std::vector<double>& vals) {
    std::string b;
    str(b, sh.id);
    str(b, sh.s);
    qv::put_u64(b, std::bit_cast<uint64_t>(ts));
    qv::put_u32(b, static_cast<uint32_t>(vals.size()));
    for (size_t i = 0; i < vals.size(); ++i) {
        str(b, sh.rid[i]);
        str(b, sh.rs[i]);
        qv::put_u64(b, std::bit_cast<uint64_t>(vals[i]));
        str(b, sh.ru[i]);
    }
    opt(b, sh.geohash);
    opt(b, sh.url);
    opt(b, sh.msg);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider p(data, size);
    const uint32_t aid = p.ConsumeIntegral<uint32_t>();
    const bool by_batch = p.ConsumeBool();
    Shape sh;
    sh.id = word(p);
    sh.s = word(p);
    const size_t readings = p.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < readings; ++i) {
        sh.rid.push_back(word(p));
        sh.rs.push_back(word(p));
        sh.ru.push_back(word(p));
    }
    if (p.ConsumeBool()) sh.geohash = word(p);
    if (p.ConsumeBool()) sh.url = p.ConsumeRandomLengthString(24);
    if (p.ConsumeBool()) sh.msg = p.ConsumeRandomLengthString(24);

    // A stream of up to four facts of that shape with some values changed.
    const size_t facts = p.ConsumeIntegralInRange<size_t>(1, 4);
    std::vector<double> vals(readings);
    for (auto& v : vals) v = p.ConsumeFloatingPoint<double>();
    std::vector<std::string> blobs, texts;
    std::vector<bool> forced;
    for (size_t f = 0; f < facts; ++f) {
        if (f > 0)
            for (auto& v : vals)
                if (p.ConsumeBool()) v = p.ConsumeFloatingPoint<double>();
        const double ts = static_cast<double>(p.ConsumeIntegral<uint64_t>());
        blobs.push_back(fact_blob(sh, ts, vals));
        std::string_view text;
        const int32_t n = fuzz_call(
            [](const uint8_t* in, size_t len, uint8_t* out, size_t cap) noexcept {
                return qv_compress_fact_v1(compressor(), in, len, out, cap);
            },
            blobs.back(), text);
        if (n <= 0) return 0;  // a url or message that is not UTF-8
        texts.emplace_back(text);
        // A new template travels whole, with or without values, so no stream needs forcing.
        forced.push_back(p.ConsumeIntegralInRange<int>(0, 7) == 0);
    }

    // Fresh contexts per run, dropped at its end: memory stays balanced, so the
    // fuzzer's leak check stays quiet (and cheap) between runs.
    struct Forget {
        ~Forget() { qv::context_cache_clear(); }
    } forget;
    qv::context_cache_clear();
    const uint64_t tx = 77001, rx = 77002;
    std::vector<std::string> packets;
    if (by_batch) {
        std::vector<qv_test::BatchItem> items;
        for (size_t f = 0; f < facts; ++f) items.push_back({aid, forced[f], blobs[f]});
        const std::string req = qv_test::batch_request(compressor(), tx, "", items);
        std::string_view out;
        QV_FUZZ_CHECK(fuzz_call(batch_checked, req, out) > 0);
        qv::ByteReader r(out);
        uint32_t count = 0, len = 0;
        std::string_view pk;
        QV_FUZZ_CHECK(r.u32(count) && count == facts);
        for (size_t f = 0; f < facts; ++f) {
            QV_FUZZ_CHECK(r.u32(len) && r.bytes(len, pk) && len > 0);
            packets.emplace_back(pk);
        }
        QV_FUZZ_CHECK(r.at_end());
    } else {
        for (size_t f = 0; f < facts; ++f) {
            const std::string req = "{\"ctx_id\":" + std::to_string(tx) + ",\"raw_input\":" +
                                    qv_test::json_str(std::to_string(aid) + ";" + texts[f]) + ",\"fact_check\":true" +
                                    (forced[f] ? ",\"strategy\":\"full\"}" : "}");
            std::string_view out;
            QV_FUZZ_CHECK(fuzz_call(qv_fusion_run_json_v1, req, out) > 0 && out[0] != '{');
            packets.emplace_back(out);
        }
    }

    for (size_t f = 0; f < facts; ++f) {
        const std::string& pk = packets[f];
        qv::PacketHeader h;
        QV_FUZZ_CHECK(qv::parse_header(pk, h) == qv::HeaderStatus::kOk && h.crc16_ok && h.source_aid == aid);
        if (f == 0 || forced[f]) QV_FUZZ_CHECK(h.cmd == 63);
        if (h.cmd == 63) QV_FUZZ_CHECK(qv::packet_body(pk, h) == std::to_string(aid) + ";" + texts[f]);
        const std::string req =
            "{\"ctx_id\":" + std::to_string(rx) + ",\"packet_b64\":\"" + qv::base64_std_encode(pk) + "\",\"fact_check\":true}";
        std::string_view answer;
        QV_FUZZ_CHECK(fuzz_call(qv_fusion_decompress_json_v1, req, answer) > 0);
        const std::string want = expected_answer(texts[f], pk);
        if (answer != want) {
            std::fprintf(stderr, "fact %zu kind %d\n text:   %s\n answer: %.*s\n want:   %s\n", f, h.cmd,
                         texts[f].c_str(), static_cast<int>(answer.size()), answer.data(), want.c_str());
            QV_FUZZ_CHECK(answer == want);
        }
    }
    return 0;
}
