// The sender's road: request, decomposition, source id, context, encoder,
// registry file, packet.
#include <mutex>

#include "common/error_texts.hpp"
#include "compress/ascii_fold.hpp"
#include "compress/fact_decompose.hpp"
#include "fusion/fact_check.hpp"
#include "fusion/fusion_encode.hpp"
#include "fusion/fusion_frame.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/records.hpp"
#include "pipeline/registry_files.hpp"
#include "pipeline/roads.hpp"
#include "pipeline/source_id.hpp"

namespace qv {

// Reads the registry as the encode just left it, so fusion_run calls it inside the same locked
// block, after the encode and the save.
std::optional<uint8_t> sender_fact_check(const Registries& registries, uint32_t aid, const FusionFrame& frame,
                                         const DecomposedFact& fact) {
    if (frame.flags & kFullBody) return std::nullopt;
    const std::optional<std::string> ts = packet_ts_text(fact.ts);
    // A time that has no packet text gives no check byte rather than a failure.
    if (!ts) return std::nullopt;
    return fact_check_after_encode(registries, aid, frame.tid, fact.sig, *ts);
}

std::optional<std::string> fusion_run(std::string_view request) {
    auto req = parse_run_request(request);
    if (!req) return std::string(texts::kInvalidJson);
    DecomposedFact fact;
    if (!fact_decompose(req->raw_input, fact)) return std::string(texts::kAutoDecomposeFailed);

    // An explicit src_aid wins; otherwise the number before the first ';' names the source, and 0
    // stands when there is none.
    const uint32_t aid = req->src_aid ? *req->src_aid : source_id_from_prefix(req->raw_input);
    // ASCII case is ignored, so FULL or Full_Packet force a full packet too; any other strategy
    // text leaves force_full false.
    const bool force_full =
        ascii_equals_folded(req->strategy, "full") || ascii_equals_folded(req->strategy, "full_packet");
    // Refused before the context is touched: a call without a packet leaves no trace.
    if (!packet_timestamp_ok(fact.ts)) return std::nullopt;

    auto ctx = context_lookup(req->ctx_id);
    if (!ctx) return std::nullopt;
    std::string bytes;  // the frame's payload stays a view into these
    std::optional<FusionFrame> frame;
    std::optional<uint8_t> check;
    {
        std::lock_guard lock(ctx->mu);
        // Fills aid's entry from its file only when memory has none, so the encode below sees the
        // file's templates after a restart.
        registry_load(ctx->registries, aid, req->registry_root);
        fusion_encode(ctx->registries, aid, force_full, fact.sig, std::move(fact.vals), kContextIds, bytes);
        frame = fusion_frame_parse(bytes);
        if (!frame) return std::nullopt;
        // The file is rewritten only when a template was added or values were stored; other
        // encodes leave it as it was.
        if (frame->flags & (kNewTemplate | kValuesStored)) registry_save(ctx->registries, aid, req->registry_root);
        if (req->fact_check) check = sender_fact_check(ctx->registries, aid, *frame, fact);
    }

    // The payload view points into bytes, declared outside the locked block, so it is still valid
    // here after the lock is released.
    std::string_view body = (frame->flags & kFullBody) ? std::string_view(req->raw_input) : frame->payload;
    return packet_write(frame->cmd, aid, frame->tid, fact.ts, body, check);
}

}  // namespace qv
