"""JSON requests through the C interface: an unknown member is skipped whatever
number it holds, while the members a request defines keep their strict types."""
import base64
import itertools
import json

import pytest

from qvlib import call_io

TEXT = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|"
INVALID = b'{"error":"invalid_json"}'
WIDE = [
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    str(2**128 - 1),  # a 128-bit trace id
    str(2**64),
    "1e400",
    "-1E+400",
    "-0.0",
    "0." + "1234567890" * 5,
]
_ctx = itertools.count(9_100_000)


def run(lib, request):
    data = request.encode()
    r, buf = call_io(lib.qv_fusion_run_json_v1, data, 1 << 14)
    assert r > 0, r
    return buf[:r]


@pytest.mark.parametrize("wide", WIDE)
def test_unknown_members_with_wide_numbers_are_skipped(lib, wide):
    ctx = next(_ctx)
    for extra in (wide, f"[{wide},{{\"a\":{wide}}}]", f"{{\"trace\":{{\"id\":{wide}}}}}"):
        packet = run(lib, f'{{"ctx_id":{ctx},"extra":{extra},"raw_input":{json.dumps(TEXT)}}}')
        assert packet[0] in (63, 127), packet  # a full packet, then heartbeats
    data = f'{{"span":{wide},"packet_b64":"{base64.b64encode(packet).decode()}","ctx_id":{next(_ctx)}}}'.encode()
    r, buf = call_io(lib.qv_fusion_decompress_json_v1, data, 1 << 14)
    assert r > 0 and buf[:r] != INVALID  # read as a request (the receiver lacks the template)


@pytest.mark.parametrize("wide", WIDE)
@pytest.mark.parametrize("member", ["ctx_id", "src_aid", "strategy", "registry_root"])
def test_defined_members_with_wide_numbers_are_refused(lib, wide, member):
    assert run(lib, f'{{"raw_input":{json.dumps(TEXT)},"{member}":{wide}}}') == INVALID
