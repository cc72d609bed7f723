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


def _csv(tmp_path, text, name="rows.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


GOOD = "date,temperature,wind\n2010-01-01T01:00:00,4.0,3.8\n2010-01-01T02:00:00,4.5,3.8\n"
# (name, arguments with {good}/{tmp} placeholders, CSV text or None, what the one stderr line must name)
CLI_ERRORS = [
    ("too few cells", ["replay", "{csv}"], GOOD + "2010-01-01T03:00:00,4.5\n", "line 4 has 2 cells"),
    ("too many cells", ["replay", "{csv}"], GOOD + "2010-01-01T03:00:00,4.5,1,2\n", "line 4 has 4 cells"),
    ("huge value", ["replay", "{csv}"], GOOD + "2010-01-01T03:00:00,-1e305,1\n", "line 4, column 'temperature'"),
    ("nan value", ["replay", "{csv}"], GOOD + "2010-01-01T03:00:00,nan,1\n", "line 4, column 'temperature'"),
    ("text value", ["replay", "{csv}"], GOOD + "2010-01-01T03:00:00,1,calm\n", "line 4, column 'wind'"),
    ("bad time", ["replay", "{csv}"], GOOD + "yesterday,1,2\n", "line 4, column 'date'"),
    ("time before 1970", ["replay", "{csv}"], GOOD + "1969-12-31T23:00:00,1,2\n", "line 4, column 'date'"),
    ("missing file", ["replay", "{tmp}/missing.csv"], None, "missing.csv"),
    ("drop above 1", ["replay", "{good}", "--drop", "1.5"], None, "--drop"),
    ("drop negative", ["replay", "{good}", "--drop", "-0.5"], None, "--drop"),
    ("drop nan", ["replay", "{good}", "--drop", "nan"], None, "--drop"),
    ("refresh zero", ["replay", "{good}", "--refresh-every", "0"], None, "--refresh-every"),
    ("root is a file", ["replay", "{good}", "--registry-root", "{good}"], None, "--registry-root"),
    ("root under a file", ["replay", "{good}", "--registry-root", "{good}/sub"], None, "--registry-root"),
    ("plot directory missing", ["replay", "{good}", "--plot", "{tmp}/no/such/dir/out.png"], None, "--plot"),
    ("plot is a directory", ["replay", "{good}", "--plot", "{tmp}"], None, "--plot"),
    ("unknown command", ["frobnicate"], None, "frobnicate"),
    ("inspect bad form", ["inspect", "zz"], None, "zz"),
]


@pytest.mark.parametrize("args,text,named", [c[1:] for c in CLI_ERRORS], ids=[c[0] for c in CLI_ERRORS])
def test_cli_errors_are_one_line_and_fail(tmp_path, args, text, named):
    good = _csv(tmp_path, GOOD, "good.csv")
    csv_path = _csv(tmp_path, text) if text is not None else good
    r = cli(*[a.format(good=good, tmp=tmp_path, csv=csv_path) for a in args])
    assert r.returncode != 0
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("error:"), r.stderr
    assert named in r.stderr and "Traceback" not in r.stderr
    # Argument errors are found before the replay starts: no report at all.
    assert r.stdout == ""


def test_cli_plot_fails_before_the_replay_without_matplotlib(tmp_path):
    # A directory that shadows matplotlib with a module that cannot be imported.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python")]))
    r = subprocess.run([sys.executable, "-m", "dicore", "replay", _csv(tmp_path, GOOD), "--plot",
                        str(tmp_path / "out.png")], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 1 and r.stdout == "" and "matplotlib" in r.stderr and r.stderr.count("\n") == 1
    assert not (tmp_path / "out.png").exists()


def test_cli_registry_root_is_created_and_used(tmp_path):
    root = tmp_path / "new" / "root"
    r = cli("replay", _csv(tmp_path, GOOD), "--registry-root", str(root))
    assert r.returncode == 0, r.stderr
    assert list((root / "sender").rglob("*.json")) and list((root / "receiver").rglob("*.json"))


@pytest.mark.parametrize("name,magic", [("wire", b"\x89PNG\r\n\x1a\n"), ("wire.svg", b"<?xml"),
                                        ("wire.png", b"\x89PNG\r\n\x1a\n")])
def test_cli_plot_writes_exactly_the_path_given(tmp_path, name, magic):
    pytest.importorskip("matplotlib")
    out = tmp_path / name
    r = cli("replay", os.path.join(DATA, "seattle-weather.csv"), "--drop", "0.05", "--plot", str(out))
    assert "plot written to %s\n" % out in r.stdout, r.stderr
    assert out.read_bytes()[:len(magic)] == magic
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


@pytest.mark.parametrize("args", [["version"], ["replay", os.path.join(DATA, "seattle-weather.csv")]])
def test_cli_output_into_a_closed_pipe_is_quiet(args):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    p = subprocess.Popen([sys.executable, "-m", "dicore", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)
    p.stdout.close()  # the reader is gone before anything is written, as with "| head -1" on a long output
    err = p.stderr.read()
    p.wait(timeout=300)
    assert err == b"" and p.returncode != 0
