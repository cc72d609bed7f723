// The receiver's road: request, base64 packet, length and checksum checks,
// context, template learning or decoding, fact check, decoded fact object.
#include "pipeline/decompress.hpp"

#include "common/base64.hpp"
#include "common/error_texts.hpp"
#include "common/utf8.hpp"
#include "compress/fact_decompose.hpp"
#include "fusion/fact_check.hpp"
#include "fusion/fusion_decode.hpp"
#include "packet/command.hpp"
#include "packet/packet.hpp"
#include "pipeline/compact_json.hpp"
#include "pipeline/packet_meta.hpp"
#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "pipeline/roads.hpp"

namespace qv {
namespace {

// A full packet teaches its template; the fact text goes on either way.
void learn_full_packet(ContextHold& hold, const PacketHeader& h, std::string_view text, std::string_view root) {
    // Text that does not split into a signature and values teaches nothing, and the caller still
    // answers with that text.
    DecomposedFact fact;
    if (!fact_decompose(text, fact)) return;
    // The lock is taken only after the fact parsed, so a malformed full packet neither locks nor
    // changes the context.
    FusionContext& ctx = hold.lock();
    registry_load(ctx.registries, h.source_aid, root);
    AidRegistry& reg = registry_for_aid(ctx.registries, h.source_aid);
    store_template(reg, h.tid, std::move(fact.sig), std::move(fact.vals));
    // next_tid only moves forward: it rises to the successor of h.tid when below it, and a full
    // packet for an older id leaves it alone.
    uint32_t after = tid_successor(h.tid);
    if (reg.next_tid < after) reg.next_tid = after;
    registry_save(ctx.registries, h.source_aid, root);
    // For a batch hold this keeps the lock, since unlock releases only when keep_locked_ is false.
    hold.unlock();
}

// The packet's header and why it was not delivered.
void append_refusal(const PacketHeader& h, bool crc16_ok, std::string_view error, std::string& out) {
    JsonObject answer;
    answer.set_object("__packet_meta__", packet_meta(h, crc16_ok));
    answer.set_string("error", std::string(error));
    answer.write(out);
}

}  // namespace

bool ContextHold::find() {
    // The context is looked up once per hold, so later packets through the same hold reuse it.
    if (!ctx_) ctx_ = context_lookup(ctx_id_);
    return ctx_ != nullptr;
}

FusionContext& ContextHold::lock() {
    // A hold that already owns the lock returns at once, so repeated lock calls on a keep-locked
    // hold never relock the same mutex.
    if (!lock_.owns_lock()) lock_ = std::unique_lock(ctx_->mu);
    return *ctx_;
}

void ContextHold::unlock() {
    if (!keep_locked_ && lock_.owns_lock()) lock_.unlock();
}

bool decompress_packet(std::string_view packet, std::string_view root, ContextHold& hold,
                       const DecompressOptions& options, std::string& out) {
    PacketHeader h;
    switch (parse_header(packet, h)) {
        // Header errors append a fixed text and count as an answer, with no context looked up.
        case HeaderStatus::kTooShort: out.append(texts::kPacketTooShort); return true;
        case HeaderStatus::kIncomplete: out.append(texts::kIncompleteHeader); return true;
        case HeaderStatus::kOk: break;
    }
    // The checksum mismatch is answered before find, so a damaged packet creates no context.
    if (!h.crc16_ok) {
        append_refusal(h, false, "CRC16 mismatch", out);
        return true;
    }
    const std::string_view body = packet_body(packet, h);
    if (!hold.find()) return false;

    // The body-check byte; with the fact check on, the text this packet ends
    // with must match it. The state change happens either way, so a context
    // heals as values change.
    const uint8_t check = static_cast<uint8_t>(packet[packet.size() - 3]);
    std::string text;
    // A body that is not UTF-8 leaves text empty, so nothing is learned and the answer has an
    // empty fact. The check below still runs on the raw body.
    if (h.base_cmd == kCmdFull) {
        if (utf8_valid(body)) text.assign(body);
        learn_full_packet(hold, h, text, root);
        // The check comes after learning, so a full packet that fails it has still stored its
        // template.
        if (options.fact_check && fact_check_text(body) != check) {
            append_refusal(h, true, "fact_check_failed", out);
            return true;
        }
    } else if (h.base_cmd == kCmdHeartbeat || h.base_cmd == kCmdDiff) {
        // The 6 timestamp bytes as 8 base64url characters, in the string's own buffer.
        std::string ts;
        // The timestamp starts one byte after the tid, and its 6 bytes encode to exactly 8
        // base64url characters.
        base64url_encode(packet.substr(h.tid_offset + 1, 6), ts);
        FusionContext& ctx = hold.lock();
        registry_load(ctx.registries, h.source_aid, root);
        std::optional<std::string> rebuilt = fusion_decode(ctx.registries, h.source_aid, h.base_cmd, h.tid, ts, body);
        // On a decode failure the lock is released before answering and the registry is not saved.
        if (!rebuilt) {
            hold.unlock();
            out.append(texts::kReceiveApplyFailed);
            return true;
        }
        // Only diffs save the registry; heartbeats decode without writing it.
        if (h.base_cmd == kCmdDiff) registry_save(ctx.registries, h.source_aid, root);
        hold.unlock();
        if (options.fact_check && fact_check_text(*rebuilt) != check) {
            append_refusal(h, true, "fact_check_failed", out);
            return true;
        }
        if (utf8_valid(*rebuilt)) text = std::move(*rebuilt);
    } else {
        out.append(texts::kUnknownCommand);
        return true;
    }

    std::string_view fact_text = text;
    // Drops the source-id prefix up to the first ';'. A text without one is passed whole, and an
    // empty text stays empty.
    if (size_t semi = fact_text.find(';'); semi != std::string_view::npos) fact_text.remove_prefix(semi + 1);
    fact_answer_append(out, fact_text, h);
    return true;
}

std::optional<std::string> fusion_decompress(std::string_view request) {
    auto req = parse_decompress_request(request);
    if (!req) return std::string(texts::kInvalidJson);
    std::string packet;
    if (!base64_std_decode(req->packet_b64, packet)) return std::string(texts::kInvalidPacketB64);
    // With keep_locked false, this single packet locks only around its learning or decoding.
    ContextHold hold(req->ctx_id, false);
    std::string out;
    DecompressOptions options;
    options.fact_check = req->fact_check;
    // Only an unusable context cache leaves no answer; every other outcome, errors included,
    // returns text.
    if (!decompress_packet(packet, req->registry_root, hold, options, out)) return std::nullopt;
    return out;
}

}  // namespace qv
