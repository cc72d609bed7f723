"""dicore end to end: facts to packets and back over the bundled weather data,
and the objects underneath (compressor, fusion state, packet helpers)."""
import ctypes
import itertools
import json
import os
import struct

import pytest

import qvlib
from dicore import (Batch, Compressor, DicoreError, Fact, FactShape, FusionState, Reading, Receiver, Refresh, Sender,
                    StaleFact, b62_decode, b62_encode, cmd_is_data, cmd_normalize, cmd_secure_variant, crc8, crc16, decompose, inspect,
                    packet_body, parse_header, source_id, split_batch_answer)
from dicore.replay import UNIT_MAP, expected_object, load_facts, replay

DATA = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "examples", "data", "weather")
HOURLY = os.path.join(DATA, "seattle-weather-hourly-normals.csv")
_ctx = itertools.count(0x6000_0000)


@pytest.mark.parametrize("name,facts,sources,full", [
    ("seattle-weather-hourly-normals.csv", 8759, 1, 1),
    ("weather.csv", 2922, 2, 10),               # two stations, five weather states each
    ("seattle-weather.csv", 1461, 1, 5),
])
def test_replay_of_the_data_set_comes_back_exact(name, facts, sources, full):
    report = replay(os.path.join(DATA, name))
    assert report.facts == report.exact == facts
    assert report.mismatches == report.lost == 0
    # One full packet per (station, state) template, then only heartbeats and differentials.
    assert report.kinds["full"] == full
    assert sum(report.kinds.values()) == facts
    assert report.wire_bytes * 5 < report.json_bytes


def test_batch_and_sender_roads_give_the_same_packets():
    # A batch item does what compressing and running "aid;text" would do.
    rows = load_facts(HOURLY)[:300]
    with Compressor(units=UNIT_MAP) as comp:
        batched = Batch(comp, next(_ctx)).run_rows([(shape, aid, ts, v) for aid, shape, ts, v in rows])
        sender = Sender(next(_ctx))
        sent = [sender.send_fact(comp, shape.fact(ts, v), aid) for aid, shape, ts, v in rows]
        by_fact = Batch(comp, next(_ctx)).run((aid, shape.fact(ts, v), False) for aid, shape, ts, v in rows)
        aid, shape = rows[0][0], rows[0][1]
        shaped = Batch(comp, next(_ctx)).run_shaped(shape, aid, [(ts, v) for _, _, ts, v in rows])
    assert batched == sent == by_fact == shaped
    assert packet_body(sent[0]).decode() == "1;" + Compressor(units=UNIT_MAP).compress(rows[0][1].fact(*rows[0][2:]))


def test_receiver_answers_a_full_packet_field_by_field():
    # Source 7, template 24, time 1700000000000 and one reading of 12.3456 Cel.
    sender, receiver = Sender(next(_ctx)), Receiver(next(_ctx))
    raw = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|"
    p = sender.send(raw)
    assert (p[0], p[1], p[2:6], p[6]) == (63, 1, b"\x00\x00\x00\x07", 24) and packet_body(p) == raw.encode()
    assert receiver.receive_json(p) == (
        b'{"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,'
        b'"timestamp_raw":1700000000000},"id":"dev","s":"ok","s1_id":"t1","s1_s":"OK","s1_u":"Cel",'
        b'"s1_v":12.3456,"t_raw":1700000000000}')
    hb = sender.send(raw)
    assert len(hb) == 16 and hb[0] == 127
    assert receiver.receive(hb)["s1_v"] == 12.3456
    diff = sender.send("7;dev.ok.AYvP5WgA|t1>OK.Cel:w7f|")
    assert diff[0] == 170 and packet_body(diff) == b"\x02\x03w7f"
    assert receiver.receive(diff)["s1_v"] == 12.3457


def test_sender_options_source_strategy_and_root(tmp_path):
    sender, receiver = Sender(next(_ctx), tmp_path), Receiver(next(_ctx), tmp_path / "rx")
    p = sender.send(" +12 ;d.s.AAAAAAAA|r>a:1|")
    assert parse_header(p).source_aid == 12 and p[0] == 63
    assert sender.send("12;d.s.AAAAAAAA|r>a:1|", full=True)[0] == 63
    # An explicit source id wins over the prefix; the full body keeps the prefix.
    q = sender.send("12;d.s.AAAAAAAA|r>a:1|", src_aid=99)
    assert parse_header(q).source_aid == 99 and packet_body(q).startswith(b"12;")
    assert (tmp_path / "00" / "00" / "12.json").is_file() and (tmp_path / "00" / "00" / "99.json").is_file()
    assert receiver.receive(q)["s1_v"] == 0.0001
    assert (tmp_path / "rx" / "00" / "00" / "99.json").is_file()


def test_batch_items_of_every_form():
    with Compressor(units=UNIT_MAP) as comp:
        f = Fact("dev", "ok", 1.7e12, (Reading("t", "ok", 1.5, "°C"),))
        out = Batch(comp, next(_ctx)).run([(3, f, False), (3, f.pack(), False), (3, b"not a fact", False),
                                           (3, f, True), (4, f.pack(), False)])
        assert [p and p[0] for p in out] == [63, 127, None, 63, 63]
        assert Batch(comp, next(_ctx)).run([]) == []


def test_fact_shape_packs_like_fact():
    shape = FactShape("dév", "ok", [("a", "x", "°C"), ("b", "", "")], geohash="u4", url=None, msg="m")
    fact = shape.fact(1.5e12, [1.25, -2.0])
    assert fact == Fact("dév", "ok", 1.5e12, (Reading("a", "x", 1.25, "°C"), Reading("b", "", -2.0, "")), "u4",
                        None, "m")
    assert shape.pack(1.5e12, [1.25, -2.0]) == fact.pack()
    assert shape.item(9, 1.5e12, [1.25, -2.0], True) == struct.pack(">IBI", 9, 1, shape.fact_len) + fact.pack()
    assert shape.template_key == fact.template_key
    empty = FactShape("d", "s", [])
    assert empty.pack(0.0, []) == Fact("d", "s", 0.0).pack()
    with pytest.raises(ValueError):
        shape.item(9, 0.0, [1.0])
    # A whole list of rows through one argument list: every row its own item.
    rows = [(1.5e12, [1.25, -2.0]), (0.0, [7, 0.5])]
    assert shape.items(9, rows, True) == [struct.pack(">IBI", 9, 1, shape.fact_len) + shape.fact(t, v).pack()
                                          for t, v in rows]
    assert shape.items(3, rows)[1][4] == 0 and shape.items(3, []) == []
    with pytest.raises(ValueError):
        shape.items(9, rows + [(0.0, [1.0])])


@pytest.mark.parametrize("kwargs,fact,text", [
    ({}, Fact("dev", "ok", 1700000000000), "dev.ok.AYvP5WgA|"),
    ({"ts_to_ms": True}, Fact("dev", "ok", 1700000000), "dev.ok.AYvP5WgA|"),
    ({"ts_to_ms": True}, Fact("dev", "ok", 1e11), "dev.ok.ABdIdugA|"),
    ({"states": {"OK": "Okay"}, "saturate": True}, Fact("d", "oK", -1.0, (Reading("t1", "Warn", 12.3456, "1000W"),)),
     "d.Okay.AAAAAAAA|t1>Warn.1,kW:w7e|"),
    ({"units": {"°c": "Cel"}, "precision": 0}, Fact("d", "s", 0, (Reading("r", "s", 2.5, "°C/ km / h "),)),
     "d.s.AAAAAAAA|r>s.Cel/km/h:2|"),
    ({}, Fact("d", "s", 0, (), geohash="u4pru", url="https://a.b", msg="abc"), "d.s.AAAAAAAA|&u4pru|#YS5i|@YWJj"),
])
def test_compressor_texts(kwargs, fact, text):
    with Compressor(**kwargs) as comp:
        assert comp.compress(fact) == text
        assert comp.compress(fact.pack()) == text


def test_compressor_lifecycle():
    comp = Compressor()
    assert comp.handle > 0 and not comp.closed
    comp.close()
    comp.close()
    assert comp.closed
    lib = qvlib.load()
    with Compressor() as c:
        h = c.handle
    assert lib.qv_compressor_free_v1(h) == 0  # already freed by the with block


def test_decompose():
    d = decompose("7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|")
    assert d == ("AYvP5WgA", "dev.ok.{TS}|t1>\x01:\x01|", ("OK.Cel", "w7e"))
    assert decompose(b"a;b;x.y|") == ("y", "b;x.{TS}||", ())


def test_fusion_state_frames_and_seed():
    sig = "A.{TS}|x>\x01:\x01|"
    with FusionState() as tx, FusionState() as rx:
        f = tx.apply(7, sig, ["1", "2"])
        assert (f.cmd, f.tid, f.flags, f.payload) == (63, 24, 7, b"")
        assert f.new_template and f.values_stored and f.full_body
        assert tx.apply(7, sig, [b"1", b"2"]).cmd == 127
        d = tx.apply(7, sig, ["1", "9"])
        assert (d.cmd, d.flags, d.payload) == (170, 2, b"\x02\x019")
        assert tx.apply(7, sig, ["1", "9"], force_full=True).flags == 4
        rx.seed(7, [(24, sig, ["1", "2"]), (30, "B.{TS}|", [])])
        assert rx.receive_apply(7, 170, 24, "T", d.payload) == b"A.T|x>1:9|"
        assert rx.receive_apply(7, 127, 24, b"U", b"") == b"A.U|x>1:9|"
        rx.seed(7, [])
        assert rx.apply(7, "C.{TS}|", []).tid == 1  # an empty seed restarts ids at 1


def test_packet_helpers():
    # The plain packet: its body check is the CRC-8 of the (empty) body.
    sender = Sender(next(_ctx), fact_check=False)
    assert sender.send("1;dev.ok.AAAAAAAA|")[0] == 63  # a new template travels whole, even without values
    p = sender.send("1;dev.ok.AAAAAAAA|")
    h = parse_header(p)
    assert (h.cmd, h.base_cmd, h.secure, h.route_count, h.tid_offset, h.source_aid, h.tid, h.timestamp_raw,
            h.crc16_ok) == (127, 127, False, 1, 6, 1, 24, 0, True)
    assert h.kind == "heartbeat" and len(p) == 16
    assert crc16(p[:-2]) == int.from_bytes(p[-2:], "big") and crc8(b"") == 0 == p[-3]
    # With the fact check (the default) it is the CRC-8 of the fact text the
    # receiver rebuilds from the template, which ends in "||" here.
    checked_sender = Sender(next(_ctx))
    checked_sender.send("1;dev.ok.AAAAAAAA|")
    checked = checked_sender.send("1;dev.ok.AAAAAAAA|")
    assert checked[:-3] == p[:-3] and checked[-3] == crc8(b"dev.ok.AAAAAAAA||") and inspect(checked).checks_hold
    info = inspect(p[:-1] + bytes([p[-1] ^ 1]))
    assert not info.crc16_ok and info.crc8_ok and not info.checks_hold
    assert crc16(b"123456789") == 0x29B1 and crc8(b"123456789") == 0xF4
    assert crc16(b"123456789", 0x8005, 0) == 0xFEE8 and crc8(b"123456789", 0x31, 0xFF) == 0xF7
    assert [cmd_is_data(c) for c in (63, 64, 127, 128, 170, 171, 0, 62, 65, 255)] == [True] * 6 + [False] * 4
    assert (cmd_normalize(64), cmd_normalize(63), cmd_secure_variant(63), cmd_secure_variant(64),
            cmd_secure_variant(1)) == (63, 63, 64, 64, 1)
    for v in (0, 1, -1, 61, 62, 123456, (1 << 63) - 1, -(1 << 63)):
        assert b62_decode(b62_encode(v)) == v
    assert (b62_encode(123456), b62_encode(-62)) == ("w7e", "-10")


def test_source_id_prefix_rules():
    cases = {"7;x": 7, " +7\u3000;x": 7, "x": 0, "-7;x": 0, "+;x": 0, ";x": 0, "4294967295;x": 4294967295,
             "4294967296;x": 0, "\x1c7;x": 0, "٣;x": 0, "7 7;x": 0}
    assert {k: source_id(k) for k in cases} == cases


def test_refresh_counts_per_template_and_time():
    clock = [0.0]
    r = Refresh(every=3, clock=lambda: clock[0])
    assert [r.due("a") for _ in range(7)] == [True, False, False, True, False, False, True]
    assert r.due("b") and not r.due("b")
    t = Refresh(seconds=10, clock=lambda: clock[0])
    seen = []
    for now in (0, 5, 9.9, 10, 12, 25):
        clock[0] = now
        seen.append(t.due("a"))
    assert seen == [True, False, False, True, False, True]
    both = Refresh(every=2, seconds=100)
    assert [both.due("a", now) for now in (0, 1, 2, 150)] == [True, False, True, True]


def test_sender_refresh_forces_full_packets_per_template():
    sender = Sender(next(_ctx), refresh_every=3)
    kinds = []
    for i in range(7):
        kinds.append(sender.send("5;d.s.AAAAAAAA|r>a:%d|" % i)[0])
        kinds.append(sender.send("5;d.t.AAAAAAAA|r>a:%d|" % i)[0])  # another template of the same source
    assert kinds[0::2] == kinds[1::2] == [63, 170, 170, 63, 170, 170, 63]
    clock = [0.0]
    timed = Sender(next(_ctx), refresh_seconds=60, clock=lambda: clock[0])
    out = []
    for now in (0, 30, 61, 62, 200):
        clock[0] = now
        out.append(timed.send("6;d.s.AAAAAAAA|r>a:%d|" % now)[0])
    assert out == [63, 170, 63, 170, 63]


def test_batch_refresh_forces_full_items():
    rows = load_facts(HOURLY)[:10]
    with Compressor(units=UNIT_MAP) as comp:
        batch = Batch(comp, next(_ctx), refresh_every=4)
        kinds = [p[0] for p in batch.run_rows([(s, aid, ts, v) for aid, s, ts, v in rows[:6]])]
        kinds += [p[0] for p in batch.run_shaped(rows[0][1], rows[0][0], [(ts, v) for _, _, ts, v in rows[6:]])]
    assert [k == 63 for k in kinds] == [True, False, False, False, True, False, False, False, True, False]


def test_split_batch_answer():
    assert split_batch_answer(b"\x00\x00\x00\x03" + b"\x00\x00\x00\x02ab" + b"\x00\x00\x00\x00") == [b"ab", None, None]
    with pytest.raises(Exception):
        split_batch_answer(b"\x00\x00\x00\x01\x00\x00\x00\x05ab")


def test_expected_object_of_replay_matches_the_library():
    # The replay's check is written independently of the library; make sure it
    # agrees on a fact with a unit that the map changes.
    f = Fact("station", "ok", 1262307600000, (Reading("temperature", "ok", 4.05, "°C"),))
    with Compressor(units=UNIT_MAP) as comp:
        p = Sender(next(_ctx)).send_fact(comp, f, 1)
    answer = Receiver(next(_ctx)).receive(p)
    answer.pop("__packet_meta__")
    assert answer == expected_object(f) == {"id": "station", "s": "ok", "t_raw": 1262307600000,
                                            "s1_id": "temperature", "s1_s": "ok", "s1_u": "Cel", "s1_v": 4.05}


def _mixed_packets(n=400):
    """A weather stream (full, heartbeats, differentials) with refusals of every sort mixed in."""
    rows = load_facts(HOURLY)[:n]
    with Compressor(units=UNIT_MAP) as comp:
        packets = Batch(comp, next(_ctx)).run_rows([(shape, aid, ts, v) for aid, shape, ts, v in rows])
    bad_crc = packets[5][:-1] + bytes([packets[5][-1] ^ 0x5A])
    unknown_source = bytearray(packets[7])
    unknown_source[5] = 99
    crc = crc16(bytes(unknown_source[:-2]))
    unknown_source[-2:] = crc.to_bytes(2, "big")
    out = list(packets)
    out[10:10] = [b"", b"\0" * 4, packets[3][:11], bad_crc, bytes(unknown_source), packets[0]]
    return out


@pytest.mark.parametrize("use_root", [False, True])
def test_receive_many_equals_receiving_one_by_one(tmp_path, use_root):
    packets = _mixed_packets()
    root = (lambda name: str(tmp_path / name)) if use_root else (lambda name: None)
    many = Receiver(next(_ctx), root("a"))
    single = Receiver(next(_ctx), root("b"))
    answers = many.receive_many_json(packets)
    assert len(answers) == len(packets)
    refused = 0
    for packet, answer in zip(packets, answers):
        try:
            assert answer == single.receive_json(packet)
        except DicoreError as e:  # receive_json raises for refusals; the batch keeps their text
            refused += 1
            assert e.text.encode() == answer
    # The five broken packets, and the fact after the replayed first packet:
    # that full packet put the first fact's values back, so the next
    # differential would rebuild a wrong fact, which the fact check refuses.
    assert refused == 6
    # Dicts, with DicoreError instances where a packet was refused.
    again = Receiver(next(_ctx), root("c")).receive_many(packets)
    for obj, answer in zip(again, answers):
        if isinstance(obj, DicoreError):
            assert obj.text == answer.decode()
        else:
            assert obj == json.loads(answer)
    assert sum(isinstance(o, DicoreError) for o in again) == 6
    assert sum(isinstance(o, StaleFact) for o in again) == 1
    assert Receiver(next(_ctx)).receive_many([]) == []


def test_receive_many_spans_chunks_and_keeps_state_between_them(monkeypatch):
    import dicore.roads as roads
    monkeypatch.setattr(roads, "RECEIVE_CHUNK", 7)
    packets = _mixed_packets(60)
    chunked = Receiver(next(_ctx)).receive_many_json(packets)
    monkeypatch.setattr(roads, "RECEIVE_CHUNK", 4096)
    assert chunked == Receiver(next(_ctx)).receive_many_json(packets)


def test_receive_many_without_the_reserved_buffer(monkeypatch):
    # Where the reservation is refused the packets take the decompress road one by one.
    import dicore.roads as roads
    packets = _mixed_packets(40)
    expected = Receiver(next(_ctx)).receive_many_json(packets)
    monkeypatch.setattr(roads.ReservedBuffer, "get", classmethod(lambda cls: None))
    assert Receiver(next(_ctx)).receive_many_json(packets) == expected


def test_receive_batch_request_layout():
    # The raw export: header, flags, truncation.
    from dicore import _native
    lib = _native.lib
    full = _mixed_packets(20)[0]
    buf = ctypes.create_string_buffer(1 << 16)

    def call(data):
        return lib.qv_pipeline_receive_batch_v1(data, len(data), buf, len(buf)), buf.raw

    head = struct.pack(">QIII", next(_ctx), 0, 2, 0)
    n, raw = call(head + struct.pack(">I", len(full)) + full + struct.pack(">I", 99) + b"xx")
    count, first = struct.unpack_from(">II", raw)
    assert count == 2
    assert raw[8:8 + first].startswith(b'{"__packet_meta__":{"base_cmd":63')
    assert n == 8 + first + 4 and raw[8 + first:n] == b"\0\0\0\0"  # the truncated packet: one empty entry, then stop
    assert call(head[:19])[0] == 0
    assert call(struct.pack(">QIII", next(_ctx), 2, 0, 0))[0] == 0
    assert call(struct.pack(">QIII", next(_ctx), 1, 0, 0)) [0] == 4
