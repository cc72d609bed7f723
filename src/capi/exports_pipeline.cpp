// JSON and batch road exports: parse arguments, run the road, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "common/bytes.hpp"
#include "pipeline/batch_request.hpp"
#include "pipeline/roads.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

namespace {

// The only flag bit qv_pipeline_batch_flags_v1 accepts; when it is set, true is passed as the last
// argument of pipeline_batch.
constexpr uint32_t kBatchFactCheck = 1;

// Both batch exports come through here. The request names its compressor by a registry handle; an
// unparsable request or an unknown compressor gives 0. Unlike the JSON exports, an empty input is
// not refused here but left to parse_batch_request.
int32_t batch_export(uint32_t flags, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
    if (in == nullptr) return 0;
    auto req = parse_batch_request(as_view(in, in_len));
    if (!req) return 0;
    auto compressor = compressor_registry().find(req->compressor);
    if (!compressor) return 0;
    return deliver(pipeline_batch(*compressor, req->ctx_id, req->root, req->item_count, req->items,
                                  (flags & kBatchFactCheck) != 0),
                   out, out_cap);
}

}  // namespace

extern "C" {

int32_t qv_fusion_run_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) noexcept {
    if (request == nullptr || request_len == 0) return 0;
    return deliver(fusion_run(as_view(request, request_len)), out, out_cap);
}

// The relay export is the run export under another name: the same checks and the same result.
int32_t qv_fusion_relay_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_fusion_run_json_v1(request, request_len, out, out_cap);
}

int32_t qv_fusion_decompress_json_v1(const uint8_t* request, size_t request_len, uint8_t* out,
                                     size_t out_cap) noexcept {
    if (request == nullptr || request_len == 0) return 0;
    return deliver(fusion_decompress(as_view(request, request_len)), out, out_cap);
}

// The same as the flags export with no bits set, so the fact check stays off.
int32_t qv_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return batch_export(0, in, in_len, out, out_cap);
}

int32_t qv_pipeline_batch_flags_v1(uint32_t flags, const uint8_t* in, size_t in_len, uint8_t* out,
                                   size_t out_cap) noexcept {
    // Example: flags 3 leaves bit 2 after masking out kBatchFactCheck, so the call answers 0
    // before any parsing.
    if ((flags & ~kBatchFactCheck) != 0) return 0;  // bits this library does not know
    return batch_export(flags, in, in_len, out, out_cap);
}

int32_t qv_pipeline_receive_batch_v1(const uint8_t* input, size_t input_len, uint8_t* out, size_t out_cap) noexcept {
    if (input == nullptr || input_len == 0) return 0;
    return deliver(pipeline_receive_batch(as_view(input, input_len)), out, out_cap);
}

}  // extern "C"
