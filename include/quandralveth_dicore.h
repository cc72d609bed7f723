/* quandralveth_dicore: native core of the sensor-data transport stack.
 *
 * Every function returning int32_t with an output buffer follows one rule:
 *   n > 0   the n result bytes were copied to out (no terminating NUL);
 *   -n      a result of n bytes exists but out is NULL or out_cap < n; nothing written;
 *   0       failure without a text (or a result above 2147483647 bytes).
 * A call that changes state keeps its changes even when its result does not fit:
 * retrying with a larger buffer is a new call.
 */
#ifndef QUANDRALVETH_DICORE_H
#define QUANDRALVETH_DICORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(QV_BUILDING_LIBRARY)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
#define QV_NOEXCEPT noexcept
extern "C" {
#else
#define QV_NOEXCEPT
#endif

/* Version and placeholders */
QV_API int32_t qv_dicore_version(uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_standardize_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_handshake_negotiate_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_dispatch_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_ensure_id_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_transmit_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_transporter_listen_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_transporter_send_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* Command codes and packets */
QV_API int32_t qv_cmd_is_data(uint8_t cmd) QV_NOEXCEPT;
QV_API uint8_t qv_cmd_normalize_data(uint8_t cmd) QV_NOEXCEPT;
QV_API uint8_t qv_cmd_secure_variant(uint8_t cmd) QV_NOEXCEPT;
/* Writes 9 slots: cmd, base_cmd, secure, route_count, tid_offset, source_aid, tid,
 * timestamp_raw, crc16_ok. Returns 1, or 0 with out untouched. */
QV_API int32_t qv_parse_header_min(const uint8_t* packet, size_t packet_len, uint64_t* out, size_t out_slots) QV_NOEXCEPT;

/* Checksums and base62 */
QV_API uint16_t qv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) QV_NOEXCEPT;
QV_API uint8_t qv_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) QV_NOEXCEPT;
QV_API int32_t qv_b62_encode_i64(int64_t value, char* out, size_t out_cap) QV_NOEXCEPT;
QV_API int64_t qv_b62_decode_i64(const char* text, int32_t* ok) QV_NOEXCEPT;

/* Fact compressor */
QV_API uint64_t qv_compressor_create_v1(const uint8_t* config, size_t config_len) QV_NOEXCEPT;
QV_API int32_t qv_compressor_free_v1(uint64_t handle) QV_NOEXCEPT;
QV_API int32_t qv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t fact_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* Fusion states */
QV_API uint64_t qv_fusion_state_create_v1(void) QV_NOEXCEPT;
QV_API int32_t qv_fusion_state_free_v1(uint64_t handle) QV_NOEXCEPT;
QV_API int32_t qv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) QV_NOEXCEPT;

/* JSON and batch roads */
QV_API int32_t qv_fusion_run_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_fusion_relay_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_fusion_decompress_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* Extensions */

/* qv_pipeline_batch_v1 with flags; the request and answer layouts are the same.
 * Bit 0 (1): every packet's body-check byte carries the fact check, the CRC-8
 * of the fact text the receiver rebuilds (verified by a decompress request
 * with "fact_check": true). Flags 0 give exactly the packets of
 * qv_pipeline_batch_v1. Any other bit set: returns 0 and does nothing. */
QV_API int32_t qv_pipeline_batch_flags_v1(uint32_t flags, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* Batch receiver. Request (unsigned big-endian): ctx_id (8 bytes), flags (4; bit 0 asks for
 * the fact check, every other bit must be 0), packet count (4), root length R (4), R bytes of
 * registry root, then per packet a 4-byte length L and L packet bytes. Answer: the count (4),
 * then per packet a 4-byte length and exactly what qv_fusion_decompress_json_v1 answers for
 * that packet on that context and root (0 length where it returns 0). A request ending inside
 * a packet gets one empty entry there and stops; one shorter than 20 bytes, with R past its
 * end or another flag set returns 0. The context is locked once for the whole call. */
QV_API int32_t qv_pipeline_receive_batch_v1(const uint8_t* input, size_t input_len, uint8_t* out,
                                            size_t out_cap) QV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
