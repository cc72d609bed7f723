// The batch road: many facts compressed, fused and packed under one context lock.
#include <charconv>
#include <mutex>

#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "compress/fact_compress.hpp"
#include "compress/fact_decompose.hpp"
#include "fusion/fusion_encode.hpp"
#include "fusion/fusion_frame.hpp"
#include "packet/packet.hpp"
#include "pipeline/context_cache.hpp"
#include "pipeline/registry_files.hpp"
#include "pipeline/roads.hpp"

namespace qv {
namespace {

constexpr size_t kItemHeader = 9;

enum class Entry { kPacket, kEmpty, kTooLong };

// One item through compress, prefix, decompose, encode, registry file and packet;
// the packet is appended to `answer` after its 4-byte length.
Entry run_item(const Compressor& compressor, FusionContext& ctx, std::string_view root, uint32_t aid,
               bool force_full, bool fact_check, std::string_view fact_bytes, std::string& text,
               DecomposedFact& fact, EncodingMemo& memo, std::string& frame_bytes, std::string& answer) {
    text.clear();
    char digits[10];
    auto res = std::to_chars(digits, digits + sizeof digits, aid);
    text.append(digits, static_cast<size_t>(res.ptr - digits));
    text.push_back(';');
    // No UTF-8 check of the text here: every piece of it is either a field the
    // blob reader checked, a map text checked when the compressor was made, a
    // whole-code-point cut of one of those, or ASCII the compressor wrote.
    if (!fact_compress(compressor, fact_bytes, text, &memo)) return Entry::kEmpty;
    if (!fact_decompose(text, fact)) return Entry::kEmpty;
    // Refused before the context is touched: an item without a packet leaves no trace.
    if (!packet_timestamp_ok(fact.ts)) return Entry::kEmpty;

    registry_load(ctx.registries, aid, root);
    fusion_encode(ctx.registries, aid, force_full, fact.sig, std::move(fact.vals), kContextIds, frame_bytes);
    auto frame = fusion_frame_parse(frame_bytes);
    if (!frame) return Entry::kEmpty;
    if (frame->flags & (kNewTemplate | kValuesStored)) registry_save(ctx.registries, aid, root);
    const std::optional<uint8_t> check =
        fact_check ? sender_fact_check(ctx.registries, aid, *frame, fact) : std::nullopt;

    std::string_view body = (frame->flags & kFullBody) ? std::string_view(text) : frame->payload;
    if (body.size() + kPacketOverhead > 0xFFFFFFFFu) return Entry::kTooLong;
    const size_t len_at = answer.size();
    put_u32(answer, 0);
    if (!packet_append(answer, frame->cmd, aid, frame->tid, fact.ts, body, check)) {
        answer.resize(len_at);
        return Entry::kEmpty;
    }
    const uint32_t n = static_cast<uint32_t>(answer.size() - len_at - 4);
    store_u32(answer.data() + len_at, n);
    return Entry::kPacket;
}

}  // namespace

std::optional<std::string> pipeline_batch(const Compressor& compressor, uint64_t ctx_id, std::string_view root,
                                          uint32_t item_count, std::string_view items, bool fact_check) {
    auto ctx = context_lookup(ctx_id);
    if (!ctx) return std::nullopt;
    std::lock_guard lock(ctx->mu);

    // Reserve for the items the input could actually describe, never for the bare count.
    const size_t plausible = std::min<size_t>(item_count, items.size() / kItemHeader);
    std::string answer;
    answer.reserve(4 + 24 * plausible);
    put_u32(answer, item_count);

    ByteReader in(items);
    std::string text;
    DecomposedFact fact;
    EncodingMemo memo;
    std::string frame_bytes;  // one buffer for every item's frame
    for (uint32_t i = 0; i < item_count; ++i) {
        uint32_t aid = 0, n = 0;
        uint8_t flag = 0;
        std::string_view fact_bytes;
        if (!in.u32(aid) || !in.u8(flag) || !in.u32(n) || !in.bytes(n, fact_bytes)) {
            put_u32(answer, 0);
            break;
        }
        switch (run_item(compressor, *ctx, root, aid, flag != 0, fact_check, fact_bytes, text, fact, memo, frame_bytes,
                         answer)) {
            case Entry::kPacket: break;
            case Entry::kEmpty: put_u32(answer, 0); break;
            case Entry::kTooLong: return std::nullopt;
        }
    }
    return answer;
}

}  // namespace qv
