"""The compressor exports through ctypes, as the host calls them."""
import os
import struct
import subprocess
import sys

import pytest

from qvlib import call_io, result

ABSENT = 0xFFFFFFFF


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(b)) + b


def config(precision=4, ts_to_ms=0, units=(), states=()):
    out = struct.pack(">IB", precision, ts_to_ms) + struct.pack(">I", len(units))
    for k, v in units:
        out += text(k) + text(v)
    out += struct.pack(">I", len(states))
    for k, v in states:
        out += text(k) + text(v)
    return out


def fact(id_="dev", s="ok", ts=1700000000000.0, readings=(), geohash=None, url=None, msg=None):
    out = text(id_) + text(s) + struct.pack(">dI", ts, len(readings))
    for rid, rs, v, u in readings:
        out += text(rid) + text(rs) + struct.pack(">d", v) + text(u)
    for opt in (geohash, url, msg):
        out += struct.pack(">I", ABSENT) if opt is None else text(opt)
    return out


@pytest.fixture
def compressor(lib):
    cfg = config(4, 1, units=[("DegC", "Cel")], states=[("ok", "OK")])
    h = lib.qv_compressor_create_v1(cfg, len(cfg))
    assert h != 0
    yield h
    lib.qv_compressor_free_v1(h)


def test_first_compressor_handles_of_a_process():
    # A fresh process, so no earlier test has drawn handle numbers.
    code = (
        "import sys; sys.path.insert(0, %r); import qvlib; l = qvlib.load();"
        "bad = bytes(14); good = bytes(13);"
        "print(l.qv_compressor_create_v1(bad, 14), l.qv_compressor_create_v1(good, 13),"
        " l.qv_compressor_create_v1(good, 13))" % os.path.dirname(__file__)
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=os.environ).stdout.split()
    assert out == ["0", "1", "2"]


def test_compress_output_rule(lib, compressor):
    blob = fact(ts=1700000000.0, readings=[("t1", "Ok", 12.3456, "degc"), ("p", "x", 0.5, "1500g")],
                geohash="u4pru", url="https://example.org/a?x=1", msg="abc")
    want = b"dev.OK.AYvP5WgA|t1>OK.Cel:w7e|p>x.2q,dag:1iE|&u4pru|#ZXhhbXBsZS5vcmcvYT94PTE|@YWJj"
    n = len(want)
    r, buf = call_io(lib.qv_compress_fact_v1, blob, 0, compressor)
    assert r == -n
    assert lib.qv_compress_fact_v1(compressor, blob, len(blob), None, 1000) == -n
    r, buf = call_io(lib.qv_compress_fact_v1, blob, n - 1, compressor)
    assert r == -n and buf == b"\xa5" * (n - 1)
    r, buf = call_io(lib.qv_compress_fact_v1, blob, n + 3, compressor)
    assert r == n and buf == want + b"\xa5" * 3


@pytest.mark.parametrize("blob", [
    b"",
    fact()[:-1],
    fact() + b"\x00",
    text("dev") + text("ok") + struct.pack(">dI", 1.0, ABSENT),
    text("d\xff".encode("latin-1")) + text("ok") + struct.pack(">dI", 1.0, 0) + struct.pack(">III", *[ABSENT] * 3),
])
def test_compress_refuses_bad_facts(lib, compressor, blob):
    r, buf = call_io(lib.qv_compress_fact_v1, blob, 64, compressor)
    assert r == 0 and buf == b"\xa5" * 64


def test_handles_and_bad_configurations(lib):
    for bad in (b"", config(19), config() + b"\x00", config()[:-1], config(units=[(b"\xc0\xaf", "x")])):
        assert lib.qv_compressor_create_v1(bad, len(bad)) == 0
    cfg = config(0)
    a = lib.qv_compressor_create_v1(cfg, len(cfg))
    b = lib.qv_compressor_create_v1(cfg, len(cfg))
    assert a != 0 and b == a + 1
    blob = fact()
    assert result(lib.qv_compress_fact_v1, blob, a) == b"dev.ok.AYvP5WgA|"
    assert lib.qv_compressor_free_v1(a) == 1
    assert lib.qv_compressor_free_v1(a) == 0
    assert call_io(lib.qv_compress_fact_v1, blob, 64, a)[0] == 0
    assert call_io(lib.qv_compress_fact_v1, blob, 64, 0)[0] == 0
    assert lib.qv_compressor_free_v1(b) == 1


def parse_layout(data):
    ts_len, sig_len, count = struct.unpack(">III", data[:12])
    pos = 12
    ts = data[pos:pos + ts_len]
    pos += ts_len
    sig = data[pos:pos + sig_len]
    pos += sig_len
    vals = []
    for _ in range(count):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        vals.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    assert pos == len(data)
    return ts, sig, vals


def test_compress_then_decompose(lib, compressor):
    blob = fact(readings=[("t1", "ok", 21.5, "DEGC"), ("h", "warn", -1, "%")], geohash="u4pru")
    fact_text = result(lib.qv_compress_fact_v1, blob, compressor)
    assert fact_text == b"dev.OK.AYvP5WgA|t1>OK.Cel:TVK|h>warn.%:-2Bi|&u4pru|"
    raw = b"9;" + fact_text
    n = 12 + 8 + len(b"dev.OK.{TS}|t1>\x01:\x01|h>\x01:\x01|&u4pru|") + 4 * 4 + len(b"OK.CelTVKwarn.%-2Bi")
    r, buf = call_io(lib.qv_auto_decompose_input, raw, 0)
    assert r == -n
    r, buf = call_io(lib.qv_auto_decompose_input, raw, n - 1)
    assert r == -n and buf == b"\xa5" * (n - 1)
    r, buf = call_io(lib.qv_auto_decompose_input, raw, n)
    assert r == n
    ts, sig, vals = parse_layout(buf)
    assert ts == b"AYvP5WgA"
    assert sig == b"dev.OK.{TS}|t1>\x01:\x01|h>\x01:\x01|&u4pru|"
    assert vals == [b"OK.Cel", b"TVK", b"warn.%", b"-2Bi"]


@pytest.mark.parametrize("raw", [b"dev.ok.T", b"devok|r>a:b|", b"d.s.T|\xc3|", b""])
def test_decompose_refusals(lib, raw):
    r, buf = call_io(lib.qv_auto_decompose_input, raw, 64)
    assert r == 0 and buf == b"\xa5" * 64
