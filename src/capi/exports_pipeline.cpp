// JSON and batch road exports: parse arguments, run the road, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "common/byte_reader.hpp"
#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "pipeline/roads.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

int32_t qv_fusion_run_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) noexcept {
    if (request == nullptr || request_len == 0) return 0;
    return deliver(fusion_run(as_view(request, request_len)), out, out_cap);
}

int32_t qv_fusion_relay_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) noexcept {
    return qv_fusion_run_json_v1(request, request_len, out, out_cap);
}

int32_t qv_fusion_decompress_json_v1(const uint8_t* request, size_t request_len, uint8_t* out,
                                     size_t out_cap) noexcept {
    if (request == nullptr || request_len == 0) return 0;
    return deliver(fusion_decompress(as_view(request, request_len)), out, out_cap);
}

int32_t qv_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len < 24) return 0;
    ByteReader r(in, in_len);
    uint64_t handle = 0, ctx_id = 0;
    uint32_t count = 0, root_len = 0;
    r.u64(handle);
    r.u64(ctx_id);
    r.u32(count);
    r.u32(root_len);
    std::string_view root;
    if (!r.bytes(root_len, root)) return 0;
    if (!utf8_valid(root)) root = {};
    auto compressor = compressor_registry().find(handle);
    if (!compressor) return 0;
    std::string_view items = as_view(in + r.pos(), r.remaining());
    return deliver(pipeline_batch(*compressor, ctx_id, root, count, items), out, out_cap);
}

int32_t qv_pipeline_receive_batch_v1(const uint8_t* input, size_t input_len, uint8_t* out, size_t out_cap) noexcept {
    if (input == nullptr || input_len == 0) return 0;
    return deliver(pipeline_receive_batch(as_view(input, input_len)), out, out_cap);
}

}  // extern "C"
