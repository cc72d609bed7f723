"""The Python copy of the source-id rule (dicore.source_id) against the
library's own, on generated prefixes: the sender's road writes the id it took
from the raw input into the packet's route, so both must agree on every prefix."""
import json
import random
import struct

import pytest

import qvlib
from dicore import source_id

LIB = qvlib.load()
FACT = "dev.ok.AYvP5WgA|t1>OK.Cel:w7e|"
CTX = 0x5EED_0001

# Pieces a prefix is made of: digits (ASCII and others that Python calls
# digits), signs, ASCII and Unicode white space, look-alikes that are not white
# space, and numbers around the 32-bit limit.
PIECES = ["0", "1", "7", "9", "00", "+", "-", " ", "\t", "\n", "\x0b", "\x0c", "\r", "\x85", "\xa0", "\u1680",
          "\u2003", "\u200a", "\u2028", "\u202f", "\u205f", "\u3000", "\u200b", "\ufeff", "\u180e", "\u0660",
          "\uff11", "\u00b2", "a", "x", ".", "|", "4294967295", "4294967296", "99999999999", "18446744073709551616"]


def library_source_id(prefix: str) -> int:
    request = json.dumps({"ctx_id": CTX, "raw_input": prefix + ";" + FACT}).encode()
    packet = qvlib.result(LIB.qv_fusion_run_json_v1, request)
    assert packet[1] == 1, packet  # one route entry: the source
    return struct.unpack(">I", packet[2:6])[0]


def generated_prefixes(count: int, seed: int):
    rng = random.Random(seed)
    # Every single piece and every piece around a number, then random mixes.
    for piece in PIECES:
        yield piece
        yield piece + "42" + piece
    for _ in range(count):
        yield "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 5)))


@pytest.mark.parametrize("seed", range(4))
def test_python_source_id_agrees_with_the_library(seed):
    seen = {}
    for p in generated_prefixes(400, seed):
        seen[p] = (source_id(p + ";" + FACT), library_source_id(p))
    assert {p: ids for p, ids in seen.items() if ids[0] != ids[1]} == {}
    # The generator must reach ids and refusals alike, or the comparison says little.
    ids = {python_id for python_id, _ in seen.values()}
    assert {0, 42, 4294967295} <= ids and len(ids) > 10
