"""ctypes view of the built library for the tests, loaded by path as the host does."""
import ctypes
import os
from ctypes import POINTER, c_char_p, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint64, c_void_p

_u8p = POINTER(c_uint8)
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


def library_path():
    path = os.environ.get("QV_LIB")
    if not path:
        raise RuntimeError("QV_LIB must name the built quandralveth_dicore.so")
    return path


def load():
    dll = ctypes.CDLL(library_path())
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(dll, name)
        fn.restype = res
        fn.argtypes = args
    return dll


def call_io(fn, data, cap, *lead, sentinel=0xA5):
    """Calls an (input, output) export with a buffer of cap bytes pre-filled with
    a sentinel. Returns (result, buffer bytes)."""
    buf = (ctypes.c_uint8 * max(cap, 1))(*([sentinel] * max(cap, 1)))
    inp = None if data is None else ctypes.create_string_buffer(bytes(data), len(data))
    n = 0 if data is None else len(data)
    r = fn(*lead, inp, n, buf, cap)
    return r, bytes(buf)[:cap]


def result(fn, data, *lead, cap=1 << 16):
    """The result bytes of a successful call (asserts a positive return)."""
    r, buf = call_io(fn, data, cap, *lead)
    assert r > 0, r
    return buf[:r]
