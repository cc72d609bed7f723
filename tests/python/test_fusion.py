"""Fusion states through the C interface: apply, receive-apply and seed blobs."""
import struct

import pytest

from qvlib import call_io, result

SIG = b"dev.ok.{TS}|t1>\x01:\x01|"


def lp(b):
    return struct.pack(">I", len(b)) + b


def values(vals):
    return struct.pack(">I", len(vals)) + b"".join(lp(v) for v in vals)


def apply_blob(aid, force, sig, vals):
    return struct.pack(">IB", aid, force) + lp(sig) + values(vals)


def receive_blob(aid, cmd, tid, ts, payload):
    return struct.pack(">IBI", aid, cmd, tid) + lp(ts) + lp(payload)


def seed_blob(aid, templates):
    body = b"".join(struct.pack(">I", tid) + lp(sig) + values(vals) for tid, sig, vals in templates)
    return struct.pack(">II", aid, len(templates)) + body


def frame(cmd, tid, flags, payload=b""):
    return struct.pack(">BIBI", cmd, tid, flags, len(payload)) + payload


@pytest.fixture
def state(lib):
    h = lib.qv_fusion_state_create_v1()
    assert h >= 1000000
    yield h
    assert lib.qv_fusion_state_free_v1(h) == 1


def apply(lib, h, blob, cap=4096):
    return call_io(lib.qv_fusion_state_apply_v1, blob, cap, h)


def receive(lib, h, blob, cap=4096):
    return call_io(lib.qv_fusion_state_receive_apply_v1, blob, cap, h)


def seed(lib, h, blob):
    return lib.qv_fusion_state_seed_v1(h, blob, len(blob))


def test_frames_of_a_fresh_source(lib, state):
    blob = apply_blob(7, 0, SIG, [b"21", b"c"])
    assert result(lib.qv_fusion_state_apply_v1, blob, state) == bytes.fromhex("3F00000018 07 00000000")
    assert result(lib.qv_fusion_state_apply_v1, blob, state) == bytes.fromhex("7F00000018 00 00000000")
    changed = apply_blob(7, 0, SIG, [b"21", b"x"])
    assert result(lib.qv_fusion_state_apply_v1, changed, state) == frame(170, 24, 2, bytes.fromhex("0201") + b"x")
    assert result(lib.qv_fusion_state_apply_v1, apply_blob(7, 1, SIG, [b"21", b"x"]), state) == frame(63, 24, 4)


def test_null_output_still_learns(lib, state):
    blob = apply_blob(7, 0, SIG, [b"1", b"2"])
    assert lib.qv_fusion_state_apply_v1(state, blob, len(blob), None, 0) == -10
    r, buf = apply(lib, state, blob, 9)
    assert (r, buf) == (-10, b"\xa5" * 9)
    r, buf = apply(lib, state, blob, 10)
    assert (r, buf) == (10, frame(127, 24, 0))


def test_receive_apply_rebuilds_the_fact(lib, state):
    result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, SIG, [b"1", b"2"]), state)
    assert result(lib.qv_fusion_state_receive_apply_v1, receive_blob(7, 127, 24, b"AYvP5WgA", b""),
                  state) == b"dev.ok.AYvP5WgA|t1>1:2|"
    assert result(lib.qv_fusion_state_receive_apply_v1, receive_blob(7, 170, 24, b"T", b"\x02\x01\x39"),
                  state) == b"dev.ok.T|t1>1:9|"
    for blob in (receive_blob(7, 128, 24, b"T", b""), receive_blob(7, 171, 24, b"T", b"\x02\x01\x39"),
                 receive_blob(7, 127, 25, b"T", b""), receive_blob(8, 127, 24, b"T", b"")):
        assert receive(lib, state, blob) == (0, b"\xa5" * 4096)


def test_seed_rules(lib, state):
    a, b = b"a.{TS}|\x01|", b"b.{TS}|\x01|"
    assert seed(lib, state, seed_blob(7, [])) == 1
    assert result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, b"n.{TS}", []), state) == frame(63, 1, 5)

    assert seed(lib, state, seed_blob(7, [(24, a, [b"1"]), (30, b, [b"2"])])) == 1
    assert result(lib.qv_fusion_state_receive_apply_v1, receive_blob(7, 127, 30, b"T", b""), state) == b"b.T|2|"
    assert result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, a, [b"1"]), state) == frame(127, 24, 0)
    assert result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, b"n.{TS}", []), state) == frame(63, 31, 5)

    # A seed whose values run past the end changes nothing.
    bad = seed_blob(7, [(40, a, [b"9"])])[:-1]
    assert seed(lib, state, bad) == 0
    assert result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, a, [b"1"]), state) == frame(127, 24, 0)


@pytest.mark.parametrize("fn,blob", [
    ("qv_fusion_state_apply_v1", apply_blob(7, 0, SIG, [b"1", b"2"])),
    ("qv_fusion_state_receive_apply_v1", receive_blob(7, 127, 24, b"T", b"")),
])
def test_truncated_and_overlong_blobs(lib, state, fn, blob):
    result(lib.qv_fusion_state_apply_v1, apply_blob(7, 0, SIG, [b"1", b"2"]), state)
    f = getattr(lib, fn)
    for n in range(1, len(blob)):
        assert call_io(f, blob[:n], 64, state)[0] == 0, n
    assert call_io(f, blob + b"\0", 64, state)[0] == 0
    assert call_io(f, blob, 64, state)[0] > 0


def test_bad_arguments(lib, state):
    blob = apply_blob(7, 0, SIG, [b"1", b"2"])
    assert apply(lib, 0, blob)[0] == 0
    assert call_io(lib.qv_fusion_state_apply_v1, None, 64, state)[0] == 0
    assert lib.qv_fusion_state_apply_v1(state, blob, 0, None, 0) == 0
    assert lib.qv_fusion_state_seed_v1(0, seed_blob(7, []), 8) == 0
    assert lib.qv_fusion_state_seed_v1(state, None, 8) == 0
    gone = lib.qv_fusion_state_create_v1()
    assert lib.qv_fusion_state_free_v1(gone) == 1
    assert apply(lib, gone, blob)[0] == 0
    assert seed(lib, gone, seed_blob(7, [])) == 0
    # Nothing above reached the state.
    assert result(lib.qv_fusion_state_apply_v1, blob, state) == frame(63, 24, 7)
