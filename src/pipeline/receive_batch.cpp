// The batch receiver: many packets through the receiver's road under one
// context lock, each answered exactly as the decompress export would.
#include <algorithm>

#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"
#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "pipeline/decompress.hpp"
#include "pipeline/roads.hpp"

namespace qv {
namespace {

constexpr size_t kHeaderSize = 20;  // ctx_id, flags, count, root length
constexpr uint32_t kFlagFactCheck = 1;

// Rewrites the 4-byte length placeholder at `at` with the bytes appended after it.
void close_entry(std::string& answer, size_t at) {
    store_u32(answer.data() + at, static_cast<uint32_t>(answer.size() - at - 4));
}

}  // namespace

std::optional<std::string> pipeline_receive_batch(std::string_view request) {
    if (request.size() < kHeaderSize) return std::nullopt;
    ByteReader in(request);
    uint64_t ctx_id = 0;
    uint32_t flags = 0, count = 0, root_len = 0;
    if (!in.u64(ctx_id) || !in.u32(flags) || !in.u32(count) || !in.u32(root_len)) return std::nullopt;
    if (flags & ~kFlagFactCheck) return std::nullopt;
    std::string_view root;
    if (!in.bytes(root_len, root)) return std::nullopt;
    if (!utf8_valid(root)) root = {};  // as the batch sender: no disk persistence
    DecompressOptions options;
    options.fact_check = (flags & kFlagFactCheck) != 0;

    // Room for the entries the input could actually hold (a packet of at
    // least 4 bytes, typically answered with a few hundred), never for the bare count.
    const size_t plausible = std::min<size_t>(count, in.remaining() / 4);
    std::string answer;
    answer.reserve(4 + 256 * plausible);
    put_u32(answer, count);

    ContextHold hold(ctx_id, true);
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view packet;
        if (!in.lp_bytes(packet)) {
            put_u32(answer, 0);
            break;
        }
        const size_t at = answer.size();
        put_u32(answer, 0);
        if (!decompress_packet(packet, root, hold, options, answer)) continue;  // the 0 length stays
        if (answer.size() - at - 4 > 0xFFFFFFFFu) return std::nullopt;
        close_entry(answer, at);
    }
    return answer;
}

}  // namespace qv
