// Compressor exports: parse arguments, call the fact compressor, deliver.
#include <memory>

#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "common/bytes.hpp"
#include "compress/compressor_config.hpp"
#include "compress/fact_compress.hpp"
#include "compress/fact_decompose.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

uint64_t qv_compressor_create_v1(const uint8_t* config, size_t config_len) noexcept {
    if (config == nullptr) return 0;
    auto parsed = compressor_parse_config(as_view(config, config_len));
    if (!parsed) return 0;  // a refused configuration draws no handle
    return compressor_registry().add(std::make_shared<const Compressor>(std::move(*parsed)));
}

int32_t qv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t fact_len, uint8_t* out,
                            size_t out_cap) noexcept {
    if (handle == 0 || fact == nullptr || fact_len == 0) return 0;
    // The reference keeps the compressor alive through a concurrent free.
    const std::shared_ptr<const Compressor> c = compressor_registry().find(handle);
    if (!c) return 0;
    return deliver(fact_compress(*c, as_view(fact, fact_len)), out, out_cap);
}

int32_t qv_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    return deliver(decompose_layout(as_view(in, in_len)), out, out_cap);
}

}  // extern "C"
