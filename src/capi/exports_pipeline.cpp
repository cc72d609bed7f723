// JSON and batch road exports: parse arguments, run the road, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

int32_t qv_fusion_run_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_fusion_relay_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_fusion_decompress_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_pipeline_batch_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }

}  // extern "C"
