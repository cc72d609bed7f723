"""Loads the library once: as the extension module, then the same file through ctypes.

Every export's argument and result types are declared here and nowhere else.
The module is found by the usual import; the environment variable QV_LIB, when
set, names the built file instead (a build tree), and wins over an installed copy
so that tests always exercise the file they were told to.
"""
from __future__ import annotations

import ctypes
import importlib.util
import os
import sys
from ctypes import POINTER, c_char_p, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p
from types import ModuleType

MODULE_NAME = "quandralveth_dicore"
ABI_PREFIX = "quandralveth_dicore c-api+"
ABI_LENGTH = 30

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
    # Extensions
    "qv_pipeline_batch_flags_v1": (c_int32, [c_uint32] + _IO),
    "qv_pipeline_receive_batch_v1": (c_int32, _IO),
}


def declare(dll: ctypes.CDLL) -> ctypes.CDLL:
    """Sets the argument and result types of every export on a loaded library."""
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(dll, name)
        fn.restype = res
        fn.argtypes = args
    return dll


def _import_module() -> ModuleType:
    path = os.environ.get("QV_LIB")
    if not path:
        return importlib.import_module(MODULE_NAME)
    path = os.path.abspath(path)
    loaded = sys.modules.get(MODULE_NAME)
    if loaded is not None:
        # Two copies of the library in one process would keep two sets of
        # handles and contexts; refuse rather than mix them.
        if not os.path.exists(path) or not os.path.samefile(loaded.__file__, path):
            raise ImportError("%s is already loaded from %s, not QV_LIB=%s" % (MODULE_NAME, loaded.__file__, path))
        return loaded
    load_spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    if load_spec is None or load_spec.loader is None:
        raise ImportError("QV_LIB=%s is not an extension module file" % path)
    module = importlib.util.module_from_spec(load_spec)
    load_spec.loader.exec_module(module)
    sys.modules[MODULE_NAME] = module
    return module


module = _import_module()
abi_info: str = module.abi_info_py()
if not isinstance(abi_info, str) or len(abi_info) != ABI_LENGTH or not abi_info.startswith(ABI_PREFIX):
    raise ImportError("unexpected %s build: abi_info_py() gave %r" % (MODULE_NAME, abi_info))
path: str = module.__file__
lib = declare(ctypes.CDLL(path))
