// Compressor exports: parse arguments, call the fact compressor, deliver.
#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

uint64_t qv_compressor_create_v1(const uint8_t*, size_t) noexcept { return 0; }
int32_t qv_compress_fact_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t qv_auto_decompose_input(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }

}  // extern "C"
