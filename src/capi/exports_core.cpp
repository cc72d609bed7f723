// Exports that belong to no subsystem road: version, placeholders, command
// codes, header reader, checksums, base62 and the handle lifecycles.
#include <cstring>

#include "capi/output.hpp"
#include "capi/registries.hpp"
#include "common/bytes.hpp"
#include "common/error_texts.hpp"
#include "packet/base62.hpp"
#include "packet/command.hpp"
#include "packet/crc.hpp"
#include "packet/packet.hpp"
#include "quandralveth_dicore.h"

using namespace qv;

extern "C" {

// Returns 1 or 0, not the output rule: n counts the terminating NUL, so out_cap must reach the
// version length plus one, and a shorter buffer gets nothing written.
int32_t qv_dicore_version(uint8_t* out, size_t out_cap) noexcept {
    constexpr size_t n = texts::kVersion.size() + 1;
    if (out == nullptr || out_cap < n) return 0;
    std::memcpy(out, texts::kVersion.data(), texts::kVersion.size());
    out[texts::kVersion.size()] = 0;
    return 1;
}

// The placeholders never read their input (the parameters are unnamed), so a NULL input still gets
// its fixed answer under the output rule.
int32_t qv_standardize_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(std::string_view("{}"), out, out_cap);
}
int32_t qv_handshake_negotiate_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kHandshakeNotImplemented, out, out_cap);
}
int32_t qv_node_dispatch_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kDispatchNotImplemented, out, out_cap);
}
int32_t qv_node_ensure_id_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kEnsureIdNotImplemented, out, out_cap);
}
int32_t qv_node_transmit_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kTransmitNotImplemented, out, out_cap);
}
int32_t qv_transporter_listen_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kListenNotImplemented, out, out_cap);
}
int32_t qv_transporter_send_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return deliver(texts::kSendNotImplemented, out, out_cap);
}

// Thin wrappers that turn the internal command helpers into C results; qv_cmd_is_data maps the
// bool to 1 or 0.
int32_t qv_cmd_is_data(uint8_t cmd) noexcept { return cmd_is_data(cmd) ? 1 : 0; }
uint8_t qv_cmd_normalize_data(uint8_t cmd) noexcept { return cmd_normalize_data(cmd); }
uint8_t qv_cmd_secure_variant(uint8_t cmd) noexcept { return cmd_secure_variant(cmd); }

// The 9 is QV_HEADER_SLOTS. Any refusal returns before a byte is copied, so out stays untouched on
// failure.
int32_t qv_parse_header_min(const uint8_t* packet, size_t packet_len, uint64_t* out, size_t out_slots) noexcept {
    if (packet == nullptr || out == nullptr || out_slots < 9) return 0;
    PacketHeader h;
    if (parse_header(as_view(packet, packet_len), h) != HeaderStatus::kOk) return 0;
    // A packet whose CRC-16 fails still parses as kOk and is reported through the last slot,
    // crc16_ok = 0.
    const uint64_t slots[9] = {h.cmd, h.base_cmd, h.secure ? 1u : 0u, h.route_count, h.tid_offset,
                               h.source_aid, h.tid, h.timestamp_raw, h.crc16_ok ? 1u : 0u};
    std::memcpy(out, slots, sizeof slots);
    return 1;
}

uint16_t qv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) noexcept {
    return crc16(data, len, poly, init);
}
uint8_t qv_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) noexcept {
    return crc8(data, len, poly, init);
}

// A cap below 2 cannot hold even one digit and its NUL, so it fails before encoding. The later n +
// 1 check covers longer texts such as negatives.
int32_t qv_b62_encode_i64(int64_t value, char* out, size_t out_cap) noexcept {
    if (out == nullptr || out_cap < 2) return 0;
    char buf[kB62MaxLen];
    size_t n = b62_encode(value, buf);
    if (n + 1 > out_cap) return 0;
    std::memcpy(out, buf, n);
    out[n] = 0;
    return 1;
}

int64_t qv_b62_decode_i64(const char* text, int32_t* ok) noexcept {
    // ok is cleared first, so every early return, null text included, reports failure.
    if (ok) *ok = 0;
    if (text == nullptr) return 0;
    int64_t v = 0;
    // kWrapping lets digits beyond the 64-bit range wrap modulo 2^64 instead of failing.
    if (!b62_decode(std::string_view(text), v, B62Range::kWrapping)) return 0;
    if (ok) *ok = 1;
    return v;
}

uint64_t qv_fusion_state_create_v1(void) noexcept {
    return fusion_state_registry().add(std::make_shared<FusionState>());
}
// Both frees return 1 only when the registry held the handle, so a second free of the same handle
// gives 0.
int32_t qv_fusion_state_free_v1(uint64_t handle) noexcept { return fusion_state_registry().remove(handle) ? 1 : 0; }
int32_t qv_compressor_free_v1(uint64_t handle) noexcept { return compressor_registry().remove(handle) ? 1 : 0; }

}  // extern "C"
