"""Loads the library once: as the extension module, then the same file through ctypes.

Every export's argument and result types are declared here and nowhere else.
"""
import ctypes
import os
import sys
from ctypes import POINTER, c_char_p, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint64, c_void_p

ABI_PREFIX = "quandralveth_dicore c-api+"

_IO = [c_void_p, c_size_t, c_void_p, c_size_t]

SIGNATURES = {
    "qv_dicore_version": (c_int32, [c_void_p, c_size_t]),
    "qv_standardize_json_v1": (c_int32, _IO),
    "qv_handshake_negotiate_v1": (c_int32, _IO),
    "qv_node_dispatch_json_v1": (c_int32, _IO),
    "qv_node_ensure_id_json_v1": (c_int32, _IO),
    "qv_node_transmit_json_v1": (c_int32, _IO),
    "qv_transporter_listen_v1": (c_int32, _IO),
    "qv_transporter_send_v1": (c_int32, _IO),
    "qv_cmd_is_data": (c_int32, [c_uint8]),
    "qv_cmd_normalize_data": (c_uint8, [c_uint8]),
    "qv_cmd_secure_variant": (c_uint8, [c_uint8]),
    "qv_parse_header_min": (c_int32, [c_void_p, c_size_t, POINTER(c_uint64), c_size_t]),
    "qv_crc16_ccitt_pub": (c_uint16, [c_void_p, c_size_t, c_uint16, c_uint16]),
    "qv_crc8": (c_uint8, [c_void_p, c_size_t, c_uint8, c_uint8]),
    "qv_b62_encode_i64": (c_int32, [c_int64, c_void_p, c_size_t]),
    "qv_b62_decode_i64": (c_int64, [c_char_p, POINTER(c_int32)]),
    "qv_compressor_create_v1": (c_uint64, [c_void_p, c_size_t]),
    "qv_compressor_free_v1": (c_int32, [c_uint64]),
    "qv_compress_fact_v1": (c_int32, [c_uint64] + _IO),
    "qv_auto_decompose_input": (c_int32, _IO),
    "qv_fusion_state_create_v1": (c_uint64, []),
    "qv_fusion_state_free_v1": (c_int32, [c_uint64]),
    "qv_fusion_state_apply_v1": (c_int32, [c_uint64] + _IO),
    "qv_fusion_state_receive_apply_v1": (c_int32, [c_uint64] + _IO),
    "qv_fusion_state_seed_v1": (c_int32, [c_uint64, c_void_p, c_size_t]),
    "qv_fusion_run_json_v1": (c_int32, _IO),
    "qv_fusion_relay_json_v1": (c_int32, _IO),
    "qv_fusion_decompress_json_v1": (c_int32, _IO),
    "qv_pipeline_batch_v1": (c_int32, _IO),
}


def _import_module():
    try:
        import quandralveth_dicore  # noqa: F401
    except ImportError:
        # A build tree: QV_LIB names the built file.
        path = os.environ.get("QV_LIB")
        if not path:
            raise
        sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
        import quandralveth_dicore  # noqa: F401
    return sys.modules["quandralveth_dicore"]


def declare(dll):
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(dll, name)
        fn.restype = res
        fn.argtypes = args
    return dll


module = _import_module()
abi_info = module.abi_info_py()
if not abi_info.startswith(ABI_PREFIX) or len(abi_info) != 30:
    raise ImportError("unexpected quandralveth_dicore build: %r" % abi_info)
path = module.__file__
lib = declare(ctypes.CDLL(path))
