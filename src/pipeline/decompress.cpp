// The receiver's road: request, base64 packet, length and checksum checks,
// context, template learning or decoding, decoded fact object.
#include <mutex>

#include "common/base64.hpp"
#include "common/error_texts.hpp"
#include "common/utf8.hpp"
#include "compress/fact_decompose.hpp"
#include "fusion/fact_check.hpp"
#include "fusion/fusion_decode.hpp"
#include "packet/command.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/packet_meta.hpp"
#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "pipeline/roads.hpp"

namespace qv {
namespace {

std::string written(const JsonObject& obj) {
    std::string out;
    obj.write(out);
    return out;
}

// A full packet teaches its template; the fact text goes on either way.
void learn_full_packet(FusionContext& ctx, const PacketHeader& h, std::string_view text, std::string_view root) {
    DecomposedFact fact;
    if (!fact_decompose(text, fact)) return;
    std::lock_guard lock(ctx.mu);
    registry_load(ctx.registries, h.source_aid, root);
    AidRegistry& reg = registry_for_aid(ctx.registries, h.source_aid);
    store_template(reg, h.tid, std::move(fact.sig), std::move(fact.vals));
    uint32_t after = tid_successor(h.tid);
    if (reg.next_tid < after) reg.next_tid = after;
    registry_save(ctx.registries, h.source_aid, root);
}

// The packet's header and why it was not delivered.
std::string refusal(const PacketHeader& h, bool crc16_ok, std::string_view error) {
    JsonObject answer;
    answer.set_object("__packet_meta__", packet_meta(h, crc16_ok));
    answer.set_string("error", std::string(error));
    return written(answer);
}

}  // namespace

std::optional<std::string> fusion_decompress(std::string_view request) {
    auto req = parse_decompress_request(request);
    if (!req) return std::string(texts::kInvalidJson);
    std::string packet;
    if (!base64_std_decode(req->packet_b64, packet)) return std::string(texts::kInvalidPacketB64);
    return receive_packet(packet, req->ctx_id, req->registry_root, req->fact_check);
}

std::optional<std::string> receive_packet(std::string_view packet, uint64_t ctx_id, std::string_view root,
                                          bool fact_check) {
    PacketHeader h;
    switch (parse_header(packet, h)) {
        case HeaderStatus::kTooShort: return std::string(texts::kPacketTooShort);
        case HeaderStatus::kIncomplete: return std::string(texts::kIncompleteHeader);
        case HeaderStatus::kOk: break;
    }
    if (!h.crc16_ok) return refusal(h, false, "CRC16 mismatch");
    const std::string_view body = packet_body(packet, h);
    const std::string ts = base64url_encode(packet.substr(h.tid_offset + 1, 6));

    auto ctx = context_lookup(ctx_id);
    if (!ctx) return std::nullopt;

    // The body-check byte; with the fact check on, the text this packet ends
    // with must match it.
    const uint8_t check = static_cast<uint8_t>(packet[packet.size() - 3]);
    std::string text;
    if (h.base_cmd == kCmdFull) {
        if (utf8_valid(body)) text.assign(body);
        learn_full_packet(*ctx, h, text, root);
        if (fact_check && fact_check_text(body) != check) return refusal(h, true, "fact_check_failed");
    } else if (h.base_cmd == kCmdHeartbeat || h.base_cmd == kCmdDiff) {
        std::optional<std::string> rebuilt;
        {
            std::lock_guard lock(ctx->mu);
            registry_load(ctx->registries, h.source_aid, root);
            rebuilt = fusion_decode(ctx->registries, h.source_aid, h.base_cmd, h.tid, ts, body);
            if (!rebuilt) return std::string(texts::kReceiveApplyFailed);
            if (h.base_cmd == kCmdDiff) registry_save(ctx->registries, h.source_aid, root);
        }
        if (fact_check && fact_check_text(*rebuilt) != check) return refusal(h, true, "fact_check_failed");
        if (utf8_valid(*rebuilt)) text = std::move(*rebuilt);
    } else {
        return std::string(texts::kUnknownCommand);
    }

    std::string_view fact_text = text;
    if (size_t semi = fact_text.find(';'); semi != std::string_view::npos) fact_text.remove_prefix(semi + 1);
    return fact_answer(fact_text, h);
}

}  // namespace qv
