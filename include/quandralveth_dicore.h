/* quandralveth_dicore: native core of the sensor-data transport stack.
 *
 * This header is the reference for C callers. Link the shared library
 * quandralveth_dicore.so (it is also the Python extension module; its
 * interpreter symbols are weak, so a C program needs no libpython).
 *
 * RESULTS. Each export below says which of these it follows:
 *  - "output rule": the int32_t result of every export with an output buffer
 *    except qv_dicore_version and qv_b62_encode_i64:
 *      n > 0   the n result bytes were copied to out (no terminating NUL);
 *      -n      a result of n bytes exists but out is NULL or out_cap < n;
 *              nothing written;
 *      0       failure without a text (or a result above 2147483647 bytes);
 *              nothing written.
 *    A NULL input, an input length of 0 or a handle of 0 give 0 at once,
 *    before any other check and without touching any state.
 *    A call that changes state keeps its changes even when its result does
 *    not fit: retrying with a larger buffer is a new call (a second run of a
 *    fact gives a heartbeat). Size buffers for the largest answer instead.
 *  - "1 or 0": 1 success, 0 failure; nothing else is returned.
 *
 * ERROR TEXTS. Failures that have a text are answered with a positive length
 * under the output rule, like a result: check the first byte ('{' never
 * starts a packet). The fixed texts, byte for byte (ASCII, no NUL):
 *   {"error":"invalid_json"}                 24  run/relay, decompress: request unreadable
 *   {"error":"auto_decompose_failed"}        33  run/relay: raw_input cannot be decomposed
 *   {"error":"invalid_packet_b64"}           30  decompress: packet_b64 not canonical base64
 *   {"error":"Packet too short"}             28  decompress: fewer than 5 packet bytes
 *   {"error":"Incomplete Binary Header"}     36  decompress: fewer than 12 + 4*route_count bytes
 *   {"error":"unknown_command"}              27  decompress: base command not 63, 127 or 170
 *   {"error":"fusion_receive_apply_failed"}  39  decompress: template unknown or body unusable
 *   {"error":"json_encode_failed"}           30  decompress: the answer cannot be written
 * A packet whose CRC-16 fails is answered by decompress with
 *   {"__packet_meta__":{...,"crc16_ok":false,...},"error":"CRC16 mismatch"}
 * (also a positive length). The six not-implemented entry points answer
 *   {"ok":false,"error":"<function name>_not_implemented"}.
 *
 * HANDLES. Compressor handles count from 1, fusion-state handles from
 * 1000000; each kind is looked up only in its own table. Handle 0 never names
 * an object: it is the failure result of both create functions and every
 * function taking a handle returns 0 for it. Handles are never reused; a
 * freed handle fails every later call.
 *
 * THREADS. Any export may be called from any number of threads at once. A
 * compressor is read-only and shared without a lock; calls on one fusion
 * state or one ctx_id context run one after the other, calls on different
 * ones in parallel. A free that races with a running call on the same handle
 * lets that call finish. The library starts no threads and keeps no pointer
 * into caller memory after a call returns.
 *
 * BLOBS. Every binary layout is big-endian with 32-bit length prefixes
 * ("str" below: u32 byte length, then the UTF-8 bytes) and must be consumed
 * exactly: bytes left after the last field make the call fail. The layouts
 * are given at the exports that read or write them.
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

/* The version that qv_dicore_version reports ("quandralveth_dicore/0.1.0"). */
#define QV_VERSION_MAJOR 0
#define QV_VERSION_MINOR 1
#define QV_VERSION_PATCH 0
#define QV_VERSION_STRING "0.1.0"
#define QV_VERSION_TEXT "quandralveth_dicore/" QV_VERSION_STRING
/* Bytes qv_dicore_version needs: the text and its NUL. */
#define QV_VERSION_CAP 26

#ifdef __cplusplus
#define QV_NOEXCEPT noexcept
extern "C" {
#else
#define QV_NOEXCEPT
#endif

/* ---- Version and placeholders ---- */

/* 1 or 0 (NOT the output rule): with out_cap >= QV_VERSION_CAP writes
 * QV_VERSION_TEXT and a NUL (the only text export besides qv_b62_encode_i64
 * that writes a NUL) and returns 1; else writes nothing and returns 0. */
QV_API int32_t qv_dicore_version(uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* Output rule; the input is never read (it may be NULL). Standardize answers
 * "{}" (2); the six others answer their not-implemented text (61 to 64 bytes). */
QV_API int32_t qv_standardize_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_handshake_negotiate_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_dispatch_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_ensure_id_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_node_transmit_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_transporter_listen_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_transporter_send_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* ---- Command codes and packets ----
 *
 * Wire packet (r = route count, n = body length; total 12 + 4r + n bytes):
 *   offset 0        u8      cmd: 63 full, 127 heartbeat, 170 differential
 *                           (secure variants 64, 128, 171 read as their base)
 *   offset 1        u8      r, route count (the library writes 1)
 *   offset 2        4r      route: r u32 source ids; the last is source_aid
 *   offset 2+4r     u8      tid, template id
 *   offset 3+4r     6       timestamp_raw, u48 milliseconds
 *   offset 9+4r     n       body: full = the fact text ("aid;" + compact text),
 *                           heartbeat = empty, differential = the changed values
 *   offset 9+4r+n   u8      CRC-8/SMBUS of the body (0x00 for an empty body)
 *   offset 10+4r+n  u16     CRC-16/CCITT-FALSE of every byte before it
 * The library's readers verify only the CRC-16. */
#define QV_CMD_FULL 63
#define QV_CMD_HEARTBEAT 127
#define QV_CMD_DIFFERENTIAL 170
#define QV_PACKET_OVERHEAD 16 /* packet bytes around the body, one route entry */

/* 1 for 63, 64, 127, 128, 170, 171, else 0. */
QV_API int32_t qv_cmd_is_data(uint8_t cmd) QV_NOEXCEPT;
/* 64 -> 63, 128 -> 127, 171 -> 170; any other code unchanged. */
QV_API uint8_t qv_cmd_normalize_data(uint8_t cmd) QV_NOEXCEPT;
/* 63 -> 64, 127 -> 128, 170 -> 171; any other code unchanged. */
QV_API uint8_t qv_cmd_secure_variant(uint8_t cmd) QV_NOEXCEPT;
/* 1 or 0. Writes QV_HEADER_SLOTS slots (only those, whatever out_slots says):
 * cmd, base_cmd, secure, route_count, tid_offset, source_aid, tid,
 * timestamp_raw, crc16_ok. A failed CRC-16 is reported in the last slot, not
 * refused. 0 with out untouched when packet or out is NULL, packet_len < 5 or
 * < 12 + 4r, or out_slots < QV_HEADER_SLOTS. */
#define QV_HEADER_SLOTS 9
QV_API int32_t qv_parse_header_min(const uint8_t* packet, size_t packet_len, uint64_t* out, size_t out_slots) QV_NOEXCEPT;

/* ---- Checksums and base62 ---- */

/* MSB-first CRCs without reflection or final XOR; they cannot fail. A NULL
 * data or len 0 returns init unchanged. poly 0x1021 / init 0xFFFF is the
 * packet check, poly 0x07 / init 0x00 the body check. */
QV_API uint16_t qv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) QV_NOEXCEPT;
QV_API uint8_t qv_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) QV_NOEXCEPT;
/* 1 or 0 (NOT the output rule): writes the signed base62 text (digits 0-9a-zA-Z,
 * "-" for negatives) and a NUL. 0 and nothing written when out is NULL or
 * too small; QV_B62_CAP bytes always suffice. */
#define QV_B62_CAP 13
QV_API int32_t qv_b62_encode_i64(int64_t value, char* out, size_t out_cap) QV_NOEXCEPT;
/* Reads a NUL-terminated base62 text. *ok (when ok is not NULL) is set to 1
 * on success, 0 otherwise; a failure returns 0, which is also a valid value,
 * so pass ok. Digits beyond the 64-bit range wrap around modulo 2^64 without
 * an error. */
QV_API int64_t qv_b62_decode_i64(const char* text, int32_t* ok) QV_NOEXCEPT;

/* ---- Fact compressor ----
 *
 * Configuration blob:
 *   u32 precision (0 to QV_PRECISION_MAX), u8 ts_to_ms (0 or 1),
 *   u32 unit count, count x (str key, str value),
 *   u32 state count, count x (str key, str value)
 * Keys match with ASCII letters folded to lower case.
 *
 * FactInput blob (one fact):
 *   str id, str s, f64 timestamp (ms; seconds below 1e11 when ts_to_ms),
 *   u32 reading count, count x (str id, str s, f64 v, str u),
 *   geohash, url, msg: each a str, or the u32 0xFFFFFFFF when absent.
 * Values travel as round(v * 10^precision) in a signed 64-bit integer:
 * NaN and infinities become 0 and larger values saturate. The time travels
 * as the low 48 bits of whole milliseconds; NaN and negative times become 0. */
#define QV_PRECISION_MAX 18
#define QV_ABSENT_TEXT 0xFFFFFFFFu

/* Handle, or 0 for a refused configuration (which consumes no handle). */
QV_API uint64_t qv_compressor_create_v1(const uint8_t* config, size_t config_len) QV_NOEXCEPT;
/* 1 or 0: 1 when a compressor was registered under the handle (now freed). */
QV_API int32_t qv_compressor_free_v1(uint64_t handle) QV_NOEXCEPT;
/* Output rule: the compact fact text (UTF-8). Changes no state, so asking
 * with out NULL for the size first is safe. */
QV_API int32_t qv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t fact_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* Output rule. Input: a compact fact text, optionally prefixed "aid;".
 * Result: u32 ts length, u32 sig length, u32 value count, ts bytes, sig
 * bytes (the text with "{TS}" for the time and byte 0x01 per value), then
 * count x str value. Changes no state. */
QV_API int32_t qv_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;

/* ---- Fusion states (the fusion engine driven directly) ----
 *
 * Apply blob:         u32 aid, u8 force_full, str sig, u32 value count,
 *                     count x str value
 * Fusion frame (the apply result): u8 cmd, u32 tid, u8 flags
 *                     (QV_FRAME_* bits), u32 payload length, payload (the
 *                     differential body; empty otherwise)
 * Receive-apply blob: u32 aid, u8 cmd (heartbeat or differential), u32 tid,
 *                     str ts (the 8-character time text), str payload
 * Seed blob:          u32 aid, u32 template count, count x (u32 tid, str sig,
 *                     u32 value count, count x str value) */
#define QV_FRAME_NEW_TEMPLATE 1
#define QV_FRAME_VALUES_STORED 2
#define QV_FRAME_FULL_BODY 4
#define QV_FRAME_HEADER 10

/* Handle, or 0 on failure. */
QV_API uint64_t qv_fusion_state_create_v1(void) QV_NOEXCEPT;
/* 1 or 0: 1 when a state was registered under the handle (now freed). */
QV_API int32_t qv_fusion_state_free_v1(uint64_t handle) QV_NOEXCEPT;
/* Output rule: the fusion frame. Learns templates and stores values, so
 * size out for in_len + 26 bytes (always enough) rather than asking twice. */
QV_API int32_t qv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* Output rule: the rebuilt compact fact text. */
QV_API int32_t qv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* 1 or 0: replaces the source's templates; on 0 the state is untouched. */
QV_API int32_t qv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) QV_NOEXCEPT;

/* ---- JSON and batch roads ----
 *
 * Contexts: the roads keep fusion state per ctx_id (0 and 1 name the same
 * context) in an in-memory cache that forgets contexts idle for an hour or
 * beyond 2048. With a registry_root, each source's templates also persist as
 * JSON files under that directory.
 *
 * Sender's road (run; relay is a second name for it). Request, a JSON object:
 *   {"ctx_id":u64, "raw_input":"aid;<compact text>" (required),
 *    "strategy":"full" (forces a full packet), "src_aid":u32,
 *    "registry_root":"dir"}
 * Output rule: the wire packet (first byte 63, 127 or 170), or an error text
 * (first byte '{') as a positive length; 0 when no packet can be written
 * (template id past 255, time text not 8 base64url characters). The packet
 * is at most request_len + 32 bytes. */
QV_API int32_t qv_fusion_run_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
QV_API int32_t qv_fusion_relay_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* Receiver's road. Request: {"ctx_id":u64, "packet_b64":"<standard base64>"
 * (required), "registry_root":"dir"}. Output rule: compact JSON with keys in
 * byte order: "__packet_meta__" {base_cmd, cmd, crc16_ok, secure, source_aid,
 * tid, timestamp_raw}, then the fact: "id", "s", "t_raw", per reading k
 * "sk_id", "sk_s", "sk_u", "sk_v", and "geohash", "url", "msg" when present.
 * Error texts (see above) also come back as a positive length. */
QV_API int32_t qv_fusion_decompress_json_v1(const uint8_t* request, size_t request_len, uint8_t* out, size_t out_cap) QV_NOEXCEPT;
/* Batch road: the sender's road for many facts, without JSON.
 * Request: u64 compressor handle, u64 ctx_id, u32 item count, u32 R,
 *   R bytes registry root (none when R is 0), then per item: u32 aid,
 *   u8 force_full, u32 n, n bytes FactInput.
 * Answer: u32 item count, then per item u32 L and L packet bytes (L = 0: the
 *   item gave no packet; a truncated request ends with one such entry).
 * Output rule; 0 when the batch cannot start (unknown compressor handle).
 * There are no error texts. */
#define QV_BATCH_HEADER 24
#define QV_BATCH_ITEM_HEADER 9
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
