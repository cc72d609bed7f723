"""Every way a dicore call fails: library refusals and 0 results raise
DicoreError (with the library's text when it gave one); mistakes caught in
Python before a call raise ValueError or TypeError."""
import base64
import itertools
import struct

import pytest

import qvlib  # noqa: F401
from dicore import (Batch, Compressor, DicoreError, Fact, Frame, FusionState, Reading, Receiver, Refresh, Sender,
                    b62_decode, b62_encode, crc8, crc16, decompose, packet_from_text, parse_header)
from dicore.packet import cmd_is_data

_ctx = itertools.count(0x6100_0000)


def _packet(cmd, route=1, body=b"", tid=24, fix_crc=True):
    head = bytes([cmd, route]) + b"\x00\x00\x00\x07" * route + bytes([tid]) + b"\x00" * 6 + body
    p = head + bytes([crc8(body)])
    crc = crc16(p) if fix_crc else crc16(p) ^ 1
    return p + crc.to_bytes(2, "big")


RECEIVER_REFUSALS = [
    ("short", b"\x3f\x01\x00\x00", '{"error":"Packet too short"}'),
    ("header", _packet(63)[:15], '{"error":"Incomplete Binary Header"}'),
    ("command", _packet(1), '{"error":"unknown_command"}'),
    ("template", _packet(170, body=b"\x01\x01x"), '{"error":"fusion_receive_apply_failed"}'),
    ("heartbeat", _packet(128), '{"error":"fusion_receive_apply_failed"}'),
]


@pytest.mark.parametrize("name,packet,text", RECEIVER_REFUSALS, ids=[r[0] for r in RECEIVER_REFUSALS])
def test_receiver_refusals_carry_the_library_text(name, packet, text):
    with pytest.raises(DicoreError) as e:
        Receiver(next(_ctx)).receive(packet)
    assert e.value.text == text and text in str(e.value)


def test_receiver_packet_check_failure():
    with pytest.raises(DicoreError) as e:
        Receiver(next(_ctx)).receive_json(_packet(63, body=b"7;d.s.AAAAAAAA|", fix_crc=False))
    assert e.value.text.startswith('{"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":false,')
    assert e.value.text.endswith(',"error":"CRC16 mismatch"}')


SENDER_FAILURES = [  # (name, raw input, library text or None, words the error must name)
    ("empty", "", '{"error":"auto_decompose_failed"}', "fact refused"),
    ("no-dot", "1;devok|r>a:b|", '{"error":"auto_decompose_failed"}', "fact refused"),
    ("short-time", "1;d.s.AAAAAAA|r>a:1|", None, "time text 'AAAAAAA'"),  # 7 characters decode to 5 bytes
    ("bad-time", "1;d.s.AAAA=AAA|r>a:1|", None, "time text 'AAAA=AAA'"),
    ("no-time", "1;d.s.|r>a:1|", None, "time text ''"),
    ("nine-chars", "1;d.s.AAAAAAAAB|r>a:1|", None, "time text 'AAAAAAAAB'"),
    ("loose-bits", "1;d.s.AAAAAAAAAB|r>a:1|", None, "time text 'AAAAAAAAAB'"),  # bits after the last byte
]


@pytest.mark.parametrize("name,raw,text,cause", SENDER_FAILURES, ids=[r[0] for r in SENDER_FAILURES])
def test_sender_failures(name, raw, text, cause):
    with pytest.raises(DicoreError) as e:
        Sender(next(_ctx)).send(raw)
    assert e.value.text == text
    assert cause in str(e.value)
    assert "template id" not in str(e.value)


def test_sender_recycles_template_ids_past_255():
    sender, receiver = Sender(next(_ctx)), Receiver(next(_ctx))
    for i in range(240):  # ids 24 to 255, then the least recently sent ones again
        p = sender.send("3;d%d.s.AAAAAAAA|r>a:1|" % i)
        assert p[0] == 63 and 24 <= p[6] <= 255
        assert receiver.receive(p)["id"] == "d%d" % i
    assert [sender.send("3;d%d.s.AAAAAAAA|r>a:1|" % i)[0] for i in (239, 7, 8)] == [127, 63, 63]


def test_compressor_failures():
    comp = Compressor()
    good = Fact("d", "s", 0.0).pack()
    for bad in (b"", good[:-1], good + b"\x00", b"\x00\x00\x00\x02\xff\xfe" + good[4:],
                good[:18] + b"\xff\xff\xff\xff" + good[22:]):  # 4294967295 readings
        with pytest.raises(DicoreError):
            comp.compress(bad)
    assert comp.text_length(good[:-1]) == 0
    comp.close()
    for call in (lambda: comp.compress(good), lambda: comp.handle, lambda: Batch(comp).run([(1, good, False)])):
        with pytest.raises(DicoreError, match="closed"):
            call()


@pytest.mark.parametrize("precision", [-1, 19, True, 4.0])
def test_compressor_precision_checked_in_python(precision):
    with pytest.raises(ValueError):
        Compressor(precision=precision)


def test_unencodable_text_is_a_value_error():
    with pytest.raises(ValueError):
        Compressor(units={"\ud800": "x"})
    with pytest.raises(ValueError):
        Sender(next(_ctx)).send("1;d.s.AAAAAAAA|\udfff|")


@pytest.mark.parametrize("text", ["devok|r>a:b|", "dev.ok.T", b"\xff.s.T|"])
def test_decompose_refusals(text):
    with pytest.raises(DicoreError):
        decompose(text)


def test_fusion_state_failures():
    sig = "d.{TS}|r>\x01:\x01|"
    st = FusionState()
    st.apply(1, sig, ["a", "1"])
    # A changed value too long for a differential is no failure: the frame is full.
    assert st.apply(1, sig, ["a", "x" * 256]) == Frame(63, 24, 6, b"")
    cases = [
        lambda: st.receive_apply(1, 170, 99, "T", b"\x01"),  # unknown template
        lambda: st.receive_apply(2, 127, 24, "T", b""),      # unknown source
        lambda: st.receive_apply(1, 128, 24, "T", b""),      # secure variants are not mapped here
        lambda: st.receive_apply(1, 63, 24, "T", b""),
        lambda: st.receive_apply(1, 170, 24, "T", b"\x02\x05x"),  # value runs past the body
    ]
    for call in cases:
        with pytest.raises(DicoreError) as e:
            call()
        assert e.value.text is None
    st.close()
    for call in (lambda: st.apply(1, sig, []), lambda: st.seed(1, []), lambda: st.receive_apply(1, 127, 24, "T", b"")):
        with pytest.raises(DicoreError, match="closed"):
            call()


@pytest.mark.parametrize("call,exc", [
    (lambda: parse_header(b"\x3f\x01\x00\x00\x00\x07\x18"), DicoreError),
    (lambda: parse_header(b""), DicoreError),
    (lambda: b62_decode(""), DicoreError),
    (lambda: b62_decode("1.5"), DicoreError),
    (lambda: b62_decode("12\x003"), DicoreError),  # the library would stop at the NUL and accept "12"
    (lambda: b62_encode(1 << 63), ValueError),
    (lambda: crc8(b"x", 256), ValueError),
    (lambda: crc16(b"x", 0, 1 << 16), ValueError),
    (lambda: cmd_is_data(256), ValueError),
    (lambda: packet_from_text("not a packet!"), DicoreError),
    (lambda: packet_from_text("abc", "hex"), DicoreError),
    (lambda: packet_from_text("AAAA", "yaml"), ValueError),
    (lambda: Sender(ctx_id=-1), ValueError),
    (lambda: Receiver(ctx_id=1 << 64), ValueError),
    (lambda: Sender(next(_ctx)).send("1;d.s.AAAAAAAA|", src_aid=1 << 32), ValueError),
    (lambda: Sender(next(_ctx)).send("1;d.s.AAAAAAAA|", src_aid=1.5), TypeError),
    (lambda: Refresh(every=0), ValueError),
    (lambda: Refresh(seconds=0), ValueError),
    (lambda: Sender(refresh_every=-3), ValueError),
], ids=lambda v: "" if callable(v) else v.__name__)
def test_helper_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_batch_argument_failures():
    with Compressor() as comp:
        batch = Batch(comp, next(_ctx))
        f = Fact("d", "s", 0.0, (Reading("r", "s", 1.0),))
        with pytest.raises(ValueError):
            batch.run([(1 << 32, f, False)])
        with pytest.raises(ValueError):
            batch.run_shaped(f.shape(), 1, [(0.0, [1.0, 2.0])])


def test_packet_text_forms():
    p = bytes(range(16))
    assert packet_from_text(p.hex()) == packet_from_text(p.hex(" ")) == packet_from_text(p.hex(":")) == p
    b64 = base64.b64encode(p).decode()
    assert packet_from_text(b64) == packet_from_text(b64, "base64") == p
    # "ABCD" reads as hex unless told otherwise.
    assert packet_from_text("ABCD") == b"\xab\xcd" and packet_from_text("ABCD", "base64") == b"\x00\x10\x83"
    assert struct.unpack(">I", packet_from_text("00000007"))[0] == 7
