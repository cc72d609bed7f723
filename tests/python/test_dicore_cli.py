"""python3 -m dicore: inspect, replay and version on real packets and data."""
import base64
import os
import subprocess
import sys

import pytest

import qvlib  # noqa: F401
import dicore
from dicore import Compressor, Sender
from dicore.replay import UNIT_MAP, load_facts

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "examples", "data", "weather")


def cli(*args, stdin=None):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    return subprocess.run([sys.executable, "-m", "dicore", *args], input=stdin, capture_output=True, text=True,
                          env=env, timeout=300)


def b62(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    out = ""
    while True:
        n, d = divmod(n, 62)
        out = digits[d] + out
        if not n:
            return out


def fields(stdout):
    out = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


@pytest.fixture(scope="module")
def packets():
    # The first two hours of the Seattle normals from source 1: a full packet, then a differential.
    rows = load_facts(os.path.join(DATA, "seattle-weather-hourly-normals.csv"))[:2]
    sender = Sender(0x6200_0001)
    with Compressor(units=UNIT_MAP) as comp:
        return [sender.send_fact(comp, shape.fact(ts, v), aid) for aid, shape, ts, v in rows]


def test_inspect_full_packet_as_hex_and_base64(packets):
    full = packets[0]
    for text in (full.hex(), full.hex(" "), base64.b64encode(full).decode()):
        r = cli("inspect", text)
        assert r.returncode == 0, r.stderr
        f = fields(r.stdout)
        assert (f["kind"], f["cmd"], f["secure"], f["route_count"], f["source_aid"], f["tid"]) == (
            "full", "63", "False", "1", "1", "24")
        assert f["timestamp_raw"] == "1262307600000"  # 2010-01-01T01:00:00Z in ms
        assert (f["crc8_ok"], f["crc16_ok"]) == ("True", "True")
        # 1016.6 hPa, 4.0 °C and 3.8 m/s at 4 decimals; the time in 6 bytes of base64url.
        ts = base64.urlsafe_b64encode((1262307600000).to_bytes(6, "big")).decode()
        assert f["body"] == "1;station.ok.%s|pressure>ok.hPa:%s|temperature>ok.Cel:%s|wind>ok.m/s:%s|" % (
            ts, b62(10166000), b62(40000), b62(38000))
        assert int(f["body_length"]) == len(full) - 16


def test_inspect_differential_from_stdin(packets):
    diff = packets[1]
    r = cli("inspect", "--base64", "-", stdin=base64.b64encode(diff).decode() + "\n")
    f = fields(r.stdout)
    assert r.returncode == 0 and f["kind"] == "differential" and f["cmd"] == "170"
    assert f["body"] == diff[13:-3].hex(" ") and f["body_length"] == str(len(diff) - 16)


@pytest.mark.parametrize("flip,status,crc8_ok,crc16_ok", [(-1, 2, "True", "False"), (-3, 2, "False", "False")])
def test_inspect_reports_failed_checks(packets, flip, status, crc8_ok, crc16_ok):
    bad = bytearray(packets[0])
    bad[flip] ^= 0x40
    r = cli("inspect", bytes(bad).hex())
    f = fields(r.stdout)
    assert r.returncode == status and (f["crc8_ok"], f["crc16_ok"]) == (crc8_ok, crc16_ok)


@pytest.mark.parametrize("text", ["zz-not-a-packet", "3f01"])
def test_inspect_refuses_unreadable_packets(text):
    r = cli("inspect", text)
    assert r.returncode == 1 and r.stderr.startswith("error:") and r.stdout == ""


def test_version():
    r = cli("version")
    assert r.returncode == 0
    assert r.stdout.splitlines() == ["quandralveth_dicore/0.1.0", dicore.abi_info]


def test_replay_prints_the_report_and_a_plot(tmp_path):
    png = tmp_path / "wire.png"
    r = cli("replay", os.path.join(DATA, "seattle-weather.csv"), "--plot", str(png))
    assert r.returncode == 0, r.stderr
    f = fields(r.stdout)
    assert f["facts"] == "1461" and f["facts back exact"] == "1461 of 1461"
    assert f["packets"] == "full 5, heartbeat 0, differential 1456"
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert not png.exists()
    else:
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_replay_with_drops_exits_nonzero():
    r = cli("replay", os.path.join(DATA, "seattle-weather.csv"), "--drop", "0.05", "--seed", "3")
    f = fields(r.stdout)
    assert r.returncode == 1 and int(f["dropped packets"].split()[0]) > 0


def test_replay_refuses_an_unreadable_csv(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("date,temperature\n2010-01-01T01:00:00,warm\n")
    for path in (str(bad), str(tmp_path / "missing.csv")):
        r = cli("replay", path)
        assert r.returncode == 1 and r.stderr.startswith("error:") and "Traceback" not in r.stderr
