// The receiver's road fed with packet bytes rather than JSON, so that the
// fuzzer reaches the template learning and decoding behind the checksum.
// Input: a context selector byte, a flags byte (bit 0: leave the checksum as
// given instead of fixing it), then the packet. The answer must agree with
// the header: refusals in order, the checksum error object, or an object
// whose "__packet_meta__" repeats the header.
#include <cstdint>
#include <string>

#include "common/base64.hpp"
#include "fuzz_util.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/json_reader.hpp"
#include "pipeline/packet_meta.hpp"
#include "quandralveth_dicore.h"

namespace {

std::string meta_text(const qv::PacketHeader& h) {
    qv::JsonObject wrap;
    wrap.set_object("__packet_meta__", qv::packet_meta(h, h.crc16_ok));
    std::string out;
    wrap.write(out);
    out.pop_back();  // the closing brace: more members may follow
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (fuzz_every(8192)) qv::context_cache_clear();
    const uint64_t ctx = 900 + data[0] % 4;
    std::string packet(reinterpret_cast<const char*>(data + 2), size - 2);
    if (!(data[1] & 1) && packet.size() >= 2) {
        const uint16_t crc = qv_crc16_ccitt_pub(fuzz_bytes(packet), packet.size() - 2, 0x1021, 0xFFFF);
        packet[packet.size() - 2] = static_cast<char>(crc >> 8);
        packet[packet.size() - 1] = static_cast<char>(crc);
    }
    const std::string req =
        "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + qv::base64_std_encode(packet) + "\"}";
    std::string_view out;
    const int32_t n = fuzz_call(qv_fusion_decompress_json_v1, req, out);
    QV_FUZZ_CHECK(n > 0);

    qv::PacketHeader h;
    switch (qv::parse_header(packet, h)) {
        case qv::HeaderStatus::kTooShort: QV_FUZZ_CHECK(out == R"({"error":"Packet too short"})"); return 0;
        case qv::HeaderStatus::kIncomplete: QV_FUZZ_CHECK(out == R"({"error":"Incomplete Binary Header"})"); return 0;
        case qv::HeaderStatus::kOk: break;
    }
    if (!h.crc16_ok) {
        QV_FUZZ_CHECK(out == meta_text(h) + R"(,"error":"CRC16 mismatch"})");
        return 0;
    }
    if (h.base_cmd != 63 && h.base_cmd != 127 && h.base_cmd != 170) {
        QV_FUZZ_CHECK(out == R"({"error":"unknown_command"})");
        return 0;
    }
    if (out == R"({"error":"fusion_receive_apply_failed"})") {
        QV_FUZZ_CHECK(h.base_cmd != 63);
        return 0;
    }
    const std::string meta = meta_text(h);
    QV_FUZZ_CHECK(out.substr(0, meta.size()) == meta);
    QV_FUZZ_CHECK(out.size() == meta.size() + 1 || out[meta.size()] == ',');
    const std::string answer(out);
    qv::JsonDocument doc;
    QV_FUZZ_CHECK(doc.parse(answer) && doc.root().is_object());
    return 0;
}
