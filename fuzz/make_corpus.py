#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<harness>/ from the test vectors.

Run from anywhere; rewrites the corpus directories it owns. The seeds are the
examples the C++ and Python tests use (facts, packets, requests, blobs), so the
fuzzer starts from inputs that reach deep into every parser.
"""
import base64
import binascii
import json
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def u8(v): return struct.pack(">B", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def f64(v): return struct.pack(">d", v)
def lp(b): return u32(len(b)) + b
def opt(b): return u32(0xFFFFFFFF) if b is None else lp(b)


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def packet(cmd, aid, tid, ts6, body):
    p = u8(cmd) + u8(1) + u32(aid) + u8(tid) + ts6 + body
    p += u8(crc8(body))
    return p + struct.pack(">H", binascii.crc_hqx(p, 0xFFFF))


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def config(precision, flag, units=(), states=()):
    b = u32(precision) + u8(flag) + u32(len(units))
    for k, v in units:
        b += lp(k.encode()) + lp(v.encode())
    b += u32(len(states))
    for k, v in states:
        b += lp(k.encode()) + lp(v.encode())
    return b


def fact(id_="dev", s="ok", ts=1700000000000.0, readings=(), geohash=None, url=None, msg=None):
    b = lp(id_.encode()) + lp(s.encode()) + f64(ts) + u32(len(readings))
    for rid, rs, v, ru in readings:
        b += lp(rid.encode()) + lp(rs.encode()) + f64(v) + lp(ru.encode())
    enc = lambda x: None if x is None else x.encode()
    return b + opt(enc(geohash)) + opt(enc(url)) + opt(enc(msg))


FACT_TEXT = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|"
TS = b64url_decode("AYvP5WgA")
SIG = b"d.s.{TS}|r>\x01:\x01|"


def facts():
    return [
        fact(),
        fact(readings=[("t1", "ok", 12.3456, "Cel"), ("t2", "Warn", 2.5, "m/s")]),
        fact(readings=[("r", "OK", 1000.0, "1000W"), ("q", "x", -0.5, " km / h ")], geohash="u4pruy",
             url="https://example.org/a", msg="abc"),
        fact(ts=1700000000.0, readings=[("u", "", float("nan"), "unknown"), ("v", "s", 1e300, "\u00b0C")]),
        fact(id_="x", s="y", ts=-1.0, url="http://plain", msg=""),
    ]


def corpora():
    c = {}
    c["fuzz_b62"] = [b"0", b"Z", b"10", b"-aZl8N0y58M8", b"aZl8N0y58M7", b"-0", b"1_0", b"+5", b"", b"-",
                     u64(0x8000000000000000), u64(10000)]
    hb = packet(127, 1, 24, bytes(6), b"")
    full = packet(63, 7, 24, TS, FACT_TEXT.encode())
    route0 = u8(63) + u8(0) + u8(5) + bytes(6) + b"x" + u8(crc8(b"x"))
    route0 += struct.pack(">H", binascii.crc_hqx(route0, 0xFFFF))
    c["fuzz_header"] = [hb, full, route0, u8(0) + u8(2) + bytes(17), bytes(4), packet(171, 9, 30, TS, b"\x02\x01x")]
    c["fuzz_config"] = [config(0, 0), config(4, 1, [("KM", "km"), ("km", "Km")], [("ok", "OK")]),
                        config(18, 0, [("\u00c4", "x"), ("", "")]), config(19, 0), config(4, 0) + b"\0"]
    c["fuzz_fact"] = facts()
    c["fuzz_decompose"] = [FACT_TEXT.encode(), b"a;b;x.y|", b"dev.ok.|", b"devok|r>a:b|", b"d.s.T||r>a:b||",
                           b"d.s.T|r>a:b:c|", b"d.s.T|r>x>y:1|", b"d.s.T|r>ab|&u4pru|", b"d.s.T|r>a:1|@YWJj",
                           b"x.y|&a;b|"]
    apply_blob = u32(7) + u8(0) + lp(SIG) + u32(2) + lp(b"ok.u") + lp(b"20")
    seed = u32(7) + u32(2) + u32(24) + lp(SIG) + u32(2) + lp(b"ok.u") + lp(b"20") + u32(30) + lp(SIG + b"x|") + u32(0)
    # Operations as the harness reads them: a kind byte, then the blob as a
    # FuzzedDataProvider random-length string (backslashes doubled, "\\ " ends it).
    ops = lambda *pairs: b"".join(u8(k) + b.replace(b"\\", b"\\\\") + b"\\ " for k, b in pairs)
    apply_forced = u32(7) + u8(1) + lp(SIG) + u32(2) + lp(b"ok.u") + lp(b"21")
    hb_blob = u32(7) + u8(127) + u32(24) + lp(b"AYvP5WgA") + lp(b"")
    diff_blob = u32(7) + u8(170) + u32(24) + lp(b"AYvP5WgA") + lp(b"\x02\x019")
    c["fuzz_fusion_state"] = [
        ops((0, apply_blob), (0, apply_blob), (0, apply_forced)),
        ops((2, seed), (1, hb_blob), (1, diff_blob), (0, apply_blob)),
        ops((2, u32(7) + u32(0)), (0, apply_blob)),
        ops((0, apply_blob), (1, hb_blob)),
    ]
    run = lambda **kw: json.dumps(kw, separators=(",", ":")).encode()
    c["fuzz_run_json"] = [
        run(ctx_id=1, raw_input=FACT_TEXT),
        run(raw_input="dev.ok.AYvP5WgA|t1>OK.Cel:w7f|t2>OK.Pa:1|", src_aid=9, strategy="FULL_packet"),
        b'[3,"4;d.s.AAAAAAAA|r>a:1|@YWJj"]',
        run(raw_input="x", src_aid=None, registry_root=None),
        b'{"raw_input":"1;d.s.AAAAAAAA|","extra":[1,{"a":2}]} \n',
        b'{"raw_input":"x","raw_input":"y"}',
        run(raw_input="+42 ;d.s.AYvP5WgA|r>a.u:1|&u4pru|#ZXhhbXBsZQ|", ctx_id=18446744073709551615),
    ]
    dec = lambda p, ctx=1: json.dumps({"ctx_id": ctx, "packet_b64": base64.b64encode(p).decode()}).encode()
    diff = packet(170, 7, 24, TS, b"\x02\x03w7f")
    c["fuzz_decompress_json"] = [dec(full), dec(hb), dec(diff), dec(bytes(4)), b'{"packet_b64":"AAF="}',
                                 b'[1,"' + base64.b64encode(full) + b'",null]', dec(hb[:-1] + b"\0")]
    c["fuzz_decompress_packet"] = [b"\0\0" + full, b"\0\0" + hb, b"\0\0" + diff, b"\1\0" + packet(64, 9, 30, TS, b"9;d.s.AYvP5WgA|r>a.u:1|"),
                                   b"\1\0" + packet(128, 9, 30, TS, b""), b"\2\0" + route0, b"\3\1" + hb[:-1] + b"\0",
                                   b"\0\0" + packet(5, 1, 24, bytes(6), b"")]

    def batch(count, items, root=b"", handle_byte=1, ctx=5):
        return u8(handle_byte) + bytes(7) + u64(ctx) + u32(count) + u32(len(root)) + root + b"".join(items)

    item = lambda aid, flag, f: u32(aid) + u8(flag) + lp(f)
    fs = facts()
    c["fuzz_batch"] = [
        batch(0, []),
        batch(3, [item(7, 0, fs[1]), item(7, 0, b"garbage"), item(7, 0, fs[1])]),
        batch(3, [item(7, 0, fs[2]), item(7, 1, fs[2])[:12]]),
        batch(2, [item(1, 0, fs[0]), item(2, 1, fs[3])], root=b"\xff\xfe"),
        batch(1, [item(4294967295, 0, fs[4])], handle_byte=0),
    ]
    def receive(packets, count=None, flags=0, root=b"", ctx=9):
        n = len(packets) if count is None else count
        return u64(ctx) + u32(flags) + u32(n) + u32(len(root)) + root + b"".join(lp(p) for p in packets)

    c["fuzz_receive_batch"] = [
        receive([]),
        receive([full, hb, diff, diff, hb]),
        receive([packet(64, 9, 30, TS, b"9;d.s.AYvP5WgA|r>a.u:1|"), packet(171, 9, 30, TS, b"\x01\x012"),
                 packet(128, 9, 30, TS, b"")], flags=1),
        receive([b"", bytes(4), route0, hb[:-1] + b"\0", packet(5, 1, 24, bytes(6), b"")]),
        receive([full, hb], count=3) + u32(40) + b"short",
        receive([full], root=b"\xff\xfe"),
        receive([full], flags=2),
    ]
    rng = random.Random(7)
    c["fuzz_roundtrip"] = [bytes(rng.randrange(256) for _ in range(n)) for n in (16, 64, 128, 256, 512)]
    reg = {"aid": "42", "templates": {"24": {"sig": "S\u0001", "last_vals_bin": ["MjE=", "Nw=="]}}}
    c["fuzz_registry_file"] = [
        json.dumps(reg, indent=2).encode(),
        b'{"templates":{"24":{"sig":"a"}}}',
        b'{"templates":{"+7":{"sig":"d.s.{TS}|r>\\u0001:\\u0001|","last_vals_bin":["Nw","bad!","MjE="]},'
        b'"abc":{"sig":"x"},"-1":{"sig":"y"},"4294967295":{"sig":"z","last_vals_bin":[]}}}',
        b'[ "9", { "30": ["q", ["AA=="]], "30": {"sig":"r"} } ]',
        b'{"templates":{}}',
    ]
    return c


def main():
    for name, seeds in corpora().items():
        d = os.path.join(OUT, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for i, s in enumerate(seeds):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(s)


if __name__ == "__main__":
    main()
