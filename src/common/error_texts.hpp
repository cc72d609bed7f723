/*
 * Holds the library's fixed JSON answer texts as compile-time string views, which exports return
 * exactly as written. The error texts carry a single error field; the later group also carries ok
 * set to false. kVersion is the prefix joined with QV_VERSION by literal concatenation, and the
 * build stops if that macro is undefined.
 */
#pragma once
// The library's fixed answer texts, byte for byte.
#include <string_view>

namespace qv::texts {

inline constexpr std::string_view kInvalidJson = R"({"error":"invalid_json"})";
inline constexpr std::string_view kAutoDecomposeFailed = R"({"error":"auto_decompose_failed"})";
inline constexpr std::string_view kInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
// Spelling, case and spaces are part of each answer, since callers receive these bytes unchanged.
inline constexpr std::string_view kPacketTooShort = R"({"error":"Packet too short"})";
inline constexpr std::string_view kIncompleteHeader = R"({"error":"Incomplete Binary Header"})";
inline constexpr std::string_view kUnknownCommand = R"({"error":"unknown_command"})";
inline constexpr std::string_view kReceiveApplyFailed = R"({"error":"fusion_receive_apply_failed"})";
inline constexpr std::string_view kJsonEncodeFailed = R"({"error":"json_encode_failed"})";

inline constexpr std::string_view kHandshakeNotImplemented =
    R"({"ok":false,"error":"qv_handshake_negotiate_v1_not_implemented"})";
inline constexpr std::string_view kDispatchNotImplemented =
    R"({"ok":false,"error":"qv_node_dispatch_json_v1_not_implemented"})";
inline constexpr std::string_view kEnsureIdNotImplemented =
    R"({"ok":false,"error":"qv_node_ensure_id_json_v1_not_implemented"})";
inline constexpr std::string_view kTransmitNotImplemented =
    R"({"ok":false,"error":"qv_node_transmit_json_v1_not_implemented"})";
inline constexpr std::string_view kListenNotImplemented =
    R"({"ok":false,"error":"qv_transporter_listen_v1_not_implemented"})";
inline constexpr std::string_view kSendNotImplemented =
    R"({"ok":false,"error":"qv_transporter_send_v1_not_implemented"})";

#ifndef QV_VERSION
#error "QV_VERSION comes from the build (CMake's project version)"
#endif
inline constexpr std::string_view kVersion = "quandralveth_dicore/" QV_VERSION;

}  // namespace qv::texts
