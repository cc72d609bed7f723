"""Packets over a real broker: send -> mosquitto -> receive, loss repair by refresh requests,
shards and a receiver restarted with a registry root.

Every receiver stops after a known number of messages (the sender tells how many it published),
never after a time, so the runs are deterministic up to what the refresh feedback changes."""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import qvlib  # noqa: F401
from dicore import Compressor
from dicore.replay import UNIT_MAP, expected_object, load_facts

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
pytestmark = pytest.mark.skipif(MOSQUITTO is None, reason="mosquitto is not installed (Debian: mosquitto)")
mqtt = pytest.importorskip("dicore.mqtt")
pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (Debian: python3-paho-mqtt)")

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "examples", "data", "weather")
HOURLY = os.path.join(DATA, "seattle-weather-hourly-normals.csv")
TWO_CITIES = os.path.join(DATA, "weather.csv")  # Seattle is source 1, New York source 2


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    """A mosquitto of our own on a free loopback port; yields (host, port)."""
    d = tmp_path_factory.mktemp("broker")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = d / "mosquitto.conf"
    # No queue limit: a fast sender must not make the broker drop a subscriber's messages.
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n" % port)
    log = open(d / "mosquitto.log", "w")
    # The broker is not ours to check: keep a sanitizer runtime of the test tree out of it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT, env=env)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail("mosquitto did not start: %s" % (d / "mosquitto.log").read_text())
            time.sleep(0.05)
    yield "127.0.0.1", port
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()


def cli(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    return subprocess.Popen([sys.executable, "-m", "dicore", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def listening(proc):
    """Waits for the receiver's first line, printed once the broker confirmed its subscription."""
    line = proc.stdout.readline()
    assert line.startswith("listening on"), line + proc.stderr.read()


def finish(proc, timeout=300):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return dict((k.strip(), v.strip()) for k, _, v in (line.partition(":") for line in out.splitlines()))


def expected(path, rows=None):
    """(aid, time in ms) -> the fact the receiver must answer, without "__packet_meta__"."""
    rows = load_facts(path) if rows is None else rows
    return {(aid, int(ts)): expected_object(shape.fact(ts, vals)) for aid, shape, ts, vals in rows}


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def key(fact):
    return fact["__packet_meta__"]["source_aid"], fact["__packet_meta__"]["timestamp_raw"]


def members(fact):
    return {k: v for k, v in fact.items() if k != "__packet_meta__"}


def write_csv(path, source, lines):
    with open(source, encoding="utf-8") as f:
        text = f.read().splitlines()
    path.write_text("\n".join(text[:1 + lines]) + "\n")
    return str(path)


def first(n):
    return int(n.split()[0])


# --- end to end through the command line -------------------------------------------------------

def test_whole_hourly_file_every_fact_exact(broker, tmp_path):
    want = expected(HOURLY)
    out = tmp_path / "facts.jsonl"
    where = "%s:%d" % broker
    recv = cli("receive", "--broker", where, "--out", str(out), "--count", str(len(want)))
    listening(recv)
    sent = finish(cli("send", HOURLY, "--broker", where))
    got = finish(recv)
    assert first(sent["published"]) == len(want) == 8759
    assert first(got["facts"]) == len(want) and first(got["refused"]) == 0
    facts = read_jsonl(out)
    assert sorted(key(f) for f in facts) == sorted(want)
    assert all(members(f) == want[key(f)] for f in facts)
    # Bytes received are the packets published, and far fewer than the same facts as JSON.
    assert first(got["bytes received"]) == first(sent["bytes published"])
    assert first(sent["bytes published"]) < first(sent["as JSON messages"])


def test_sqlite_rows_hold_source_time_kind_and_members(broker, tmp_path):
    csv = write_csv(tmp_path / "cities.csv", TWO_CITIES, 200)
    want = expected(csv)
    db = tmp_path / "facts.db"
    where = "%s:%d" % broker
    recv = cli("receive", "--broker", where, "--sqlite", str(db), "--count", str(len(want)))
    listening(recv)
    finish(cli("send", csv, "--broker", where))
    finish(recv)
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT source, time, tid, kind, members FROM facts").fetchall()
    assert len(rows) == len(want)
    assert {(s, t) for s, t, _, _, _ in rows} == set(want)
    for source, t, tid, kind, text in rows:
        assert json.loads(text) == want[(source, t)]
        assert kind in ("full", "heartbeat", "differential") and tid >= 24
    # Every template's first fact travels full.
    firsts = {}
    for source, t, tid, kind, _ in sorted(rows, key=lambda r: r[1]):
        firsts.setdefault((source, tid), kind)
    assert set(firsts.values()) == {"full"}


def test_two_shards_split_a_two_source_stream(broker, tmp_path):
    csv = write_csv(tmp_path / "cities.csv", TWO_CITIES, len(open(TWO_CITIES).read().splitlines()) - 1)
    want = expected(csv)
    assert {aid for aid, _ in want} == {1, 2}
    where = "%s:%d" % broker
    outs, recvs = [], []
    for i in range(2):
        outs.append(tmp_path / ("shard%d.jsonl" % i))
        recvs.append(cli("receive", "--broker", where, "--shard", "%d/2" % i, "--out", str(outs[i]),
                         "--count", str(len(want)), "--registry-root", str(tmp_path / "registry")))
        listening(recvs[-1])
    finish(cli("send", csv, "--broker", where))
    reports = [finish(r) for r in recvs]
    for i, out in enumerate(outs):
        facts = read_jsonl(out)
        mine = {k for k in want if k[0] % 2 == i}
        assert {key(f) for f in facts} == mine and len(facts) == len(mine)
        assert all(members(f) == want[key(f)] for f in facts)
        assert first(reports[i]["facts"]) == len(mine)
        assert reports[i]["messages"].startswith("%d (other shards %d" % (len(want), len(want) - len(mine)))


def test_receiver_restarted_in_the_middle_with_a_registry_root(broker, tmp_path):
    rows = load_facts(HOURLY)[:1000]
    want = expected(HOURLY, rows)
    where = "%s:%d" % broker
    half = 400
    sender = mqtt.MqttSender(*broker).connect([1])
    try:
        first_out, second_out = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
        a = cli("receive", "--broker", where, "--out", str(first_out), "--count", str(half),
                "--registry-root", str(tmp_path / "registry"))
        listening(a)
        sender.publish_rows(rows[:half])
        finish(a)
        # A second receiver on the same root knows the templates the first one learnt, so the
        # differential packets that follow decode without a refresh.
        b = cli("receive", "--broker", where, "--out", str(second_out), "--count", str(len(rows) - half),
                "--registry-root", str(tmp_path / "registry"))
        listening(b)
        sender.publish_rows(rows[half:])
        got = finish(b)
    finally:
        report = sender.close()
    assert report.kinds["full"] == 1 and report.requests == 0
    assert first(got["refused"]) == 0
    facts = read_jsonl(first_out) + read_jsonl(second_out)
    assert sorted(key(f) for f in facts) == sorted(want)
    assert all(members(f) == want[key(f)] for f in facts)


def test_without_a_registry_root_a_restarted_receiver_asks_for_the_template(broker, tmp_path):
    # The contrast to the test above: the new receiver refuses until the sender answers its request.
    rows = load_facts(HOURLY)[:600]
    want = expected(HOURLY, rows)
    sender = mqtt.MqttSender(*broker).connect([1])
    try:
        a = mqtt.MqttReceiver(*broker).start()
        sender.publish_rows(rows[:100])
        assert a.serve(count=100).facts == 100
        got = []
        b = mqtt.MqttReceiver(*broker, on_fact=got.append).start()
        done = run_in_thread(b.serve)
        sender.publish_rows(rows[100:101])
        wait_for(lambda: sender._requests or sender.report.requests, "the refresh request")
        sender.publish_rows(rows[101:])
    finally:
        report = sender.close()
    b.stop_after(report.published - 100)
    rep = done()
    assert report.requests >= 1 and report.forced >= 1
    assert rep.refused >= 1 and rep.repaired == 1
    assert rep.facts + rep.refused == 500
    assert all(members(f) == want[key(f)] for f in got)


# --- loss and repair, through the Python interface ---------------------------------------------

def run_in_thread(fn, *args):
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("r", fn(*args)), daemon=True)
    t.start()

    def join():
        t.join(300)
        assert not t.is_alive(), "receiver did not stop"
        return box["r"]
    return join


def wait_for(cond, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "no %s within %d s" % (what, timeout)
        time.sleep(0.01)


def lossy_run(broker, rows, drop, fact_check=True, qos=1, **send_options):
    got = []
    receiver = mqtt.MqttReceiver(*broker, fact_check=fact_check, qos=qos, on_fact=got.append).start()
    done = run_in_thread(receiver.serve)
    sender = mqtt.MqttSender(*broker, drop=drop, fact_check=fact_check, qos=qos, **send_options)
    try:
        sender.connect(sorted({r[0] for r in rows}))
        sender.publish_rows(rows)
    finally:
        sent = sender.close(rows)
    receiver.stop_after(sent.published)
    return sent, done(), got


def test_lost_full_packet_is_refused_then_repaired_by_request(broker):
    rows = load_facts(HOURLY)[:300]
    want = expected(HOURLY, rows)
    got = []
    receiver = mqtt.MqttReceiver(*broker, on_fact=got.append).start()
    done = run_in_thread(receiver.serve)
    # The first packet (the template's full one) is lost; the sender goes on only once the
    # receiver's request has reached it, so the repair lands within the next chunk.
    sender = mqtt.MqttSender(*broker, drop=lambda i, packet: i == 0).connect([1])
    try:
        sender.publish_rows(rows[:2])
        wait_for(lambda: sender._requests, "refresh request")
        sender.publish_rows(rows[2:])
    finally:
        sent = sender.close(rows)
    receiver.stop_after(sent.published)
    rep = done()
    assert sent.dropped == 1 and sent.forced == 1 and sent.requests >= 1
    assert rep.unknown == rep.refused >= 1 and rep.repaired == 1
    assert rep.facts + rep.refused == len(rows) - 1
    assert rep.repair_lag <= 1 + mqtt.CHUNK
    # Every fact written is exact: a refused fact is never written.
    assert len(got) == rep.facts and all(members(f) == want[key(f)] for f in got)


def test_drops_without_fact_check_only_go_wrong_after_a_loss(broker):
    # Without the fact check a lost differential leaves a stale value that the receiver cannot
    # see, so wrong facts are possible; what holds is that none comes before the first loss of
    # its source, none is written twice, and a refused fact is never written.
    rows = load_facts(TWO_CITIES)
    want = expected(TWO_CITIES, rows)
    sent, rep, got = lossy_run(broker, rows, 0.05, fact_check=False, seed=5, refresh_every=50)
    assert 0 < sent.dropped < len(rows) and sent.published == len(rows) - sent.dropped
    assert rep.facts + rep.refused == sent.published and rep.repeats == 0
    keys = [key(f) for f in got]
    assert len(keys) == len(set(keys)) and set(keys) <= set(want)
    first_loss = {}
    for aid, ts in sent.lost:
        first_loss.setdefault(aid, int(ts))
    wrong = [key(f) for f in got if members(f) != want[key(f)]]
    assert all(k[0] in first_loss and k[1] > first_loss[k[0]] for k in wrong)
    if rep.refused:
        assert rep.requests == rep.refused


def test_drops_with_fact_check_give_no_wrong_fact(broker):
    rows = load_facts(HOURLY)
    want = expected(HOURLY, rows)
    sent, rep, got = lossy_run(broker, rows, 0.05, fact_check=True, seed=5)
    assert sent.dropped > 0 and rep.facts + rep.refused == sent.published
    assert rep.stale > 0 and rep.requests == rep.refused
    assert len(got) == rep.facts
    # The check is a CRC-8: a stale fact whose text happens to share the right
    # text's check passes (about one stale fact in 2000 on this data, one in 256
    # at worst). Which facts go stale depends on when the refresh requests
    # arrive, so a collision may land in any run; more than two would mean the
    # check is not being made.
    wrong = [key(f) for f in got if members(f) != want[key(f)]]
    assert len(wrong) <= 2, wrong


def test_stale_fact_is_refused_then_repaired_by_request(broker):
    # Lose a differential packet whose change the next fact does not repeat in every value, so
    # the next fact would be rebuilt with a stale value: the fact check refuses it, and the
    # request makes the sender send that template full.
    rows = load_facts(HOURLY)[:400]
    want = expected(HOURLY, rows)
    vals = [r[3] for r in rows]
    lost = next(i for i in range(2, len(rows) - 1) if any(
        vals[i][j] != vals[i - 1][j] and vals[i + 1][j] == vals[i][j] for j in range(len(vals[i]))))
    got = []
    receiver = mqtt.MqttReceiver(*broker, fact_check=True, on_fact=got.append).start()
    done = run_in_thread(receiver.serve)
    sender = mqtt.MqttSender(*broker, fact_check=True, drop=lambda i, packet: i == lost).connect([1])
    try:
        sender.publish_rows(rows[:lost + 2])
        wait_for(lambda: sender._requests, "refresh request")
        sender.publish_rows(rows[lost + 2:])
    finally:
        sent = sender.close(rows)
    receiver.stop_after(sent.published)
    rep = done()
    assert rep.stale >= 1 and rep.repaired == 1 and sent.requests >= 1 and sent.forced == 1
    assert rep.repair_lag <= 1 + mqtt.CHUNK
    assert len(got) == rep.facts and all(members(f) == want[key(f)] for f in got)



def test_qos0_sender_closes_only_once_the_broker_has_read_every_message(broker):
    # At QoS 0 a message counts as sent once it is in the socket; a sender that disconnected then,
    # while refresh requests still came in, made the broker reset the connection and lose what it
    # had not read yet. Every message published must reach the receiver (which stops at that count).
    rows = load_facts(HOURLY)
    want = expected(HOURLY, rows)
    sent, rep, got = lossy_run(broker, rows, 0.05, seed=1, qos=0)
    assert rep.messages == sent.published and rep.facts + rep.refused == sent.published
    assert sent.requests > 0 and rep.stale > 0
    assert len(got) == rep.facts and all(members(f) == want[key(f)] for f in got)


# --- repeats ------------------------------------------------------------------------------------

@pytest.mark.parametrize("fact_check", [True, False])
def test_repeated_and_late_packets_are_dropped_and_change_nothing(broker, fact_check):
    # QoS 1 may deliver twice, also after later packets; a late full or differential packet
    # would put old values back. Publish raw packets, repeats and late ones among them
    # (packet 1 again after packet 2 is a late differential). With the fact check a late
    # packet must not even cost a refused fact: it never reaches the library.
    rows = load_facts(HOURLY)[:6]
    want = expected(HOURLY, rows)
    from dicore import Batch
    with Compressor(units=UNIT_MAP, precision=4) as comp:
        packets = Batch(comp, 0x6217_0001 + fact_check, fact_check=fact_check).run_rows(
            [(s, a, t, v) for a, s, t, v in rows])
    from dicore.packet import KINDS
    assert [KINDS[p[0]] for p in packets[:3]] == ["full", "differential", "differential"]
    order = [0, 0, 1, 2, 1, 3, 0, 4, 4, 5]
    got = []
    receiver = mqtt.MqttReceiver(*broker, fact_check=fact_check, on_fact=got.append).start()
    done = run_in_thread(receiver.serve, len(order))
    import paho.mqtt.client as paho
    c = paho.Client()
    c.connect(*broker)
    c.loop_start()
    try:
        for i in order:
            c.publish("dicore/1", packets[i], 1).wait_for_publish()
    finally:
        c.disconnect()
        c.loop_stop()
    rep = done()
    assert rep.repeats == len(order) - len(rows) and rep.refused == 0
    assert [key(f) for f in got] == sorted(want)
    assert all(members(f) == want[key(f)] for f in got)


# --- command line errors ------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("args, message", [
    (["send", HOURLY, "--broker", "127.0.0.1:%d" % free_port()], "unreachable"),
    (["receive", "--broker", "127.0.0.1:%d" % free_port()], "unreachable"),
    (["send", "/nonexistent.csv", "--broker", "127.0.0.1:1"], "nonexistent.csv"),
    (["receive", "--broker", "nohost:"], "HOST:PORT"),
    (["receive", "--broker", "127.0.0.1:1", "--shard", "2/2"], "shard"),
    (["receive", "--broker", "127.0.0.1:1", "--sqlite", "/nonexistent/dir/facts.db"], "unable to open"),
    (["receive", "--broker", "127.0.0.1:1", "--out", "/nonexistent/dir/facts.jsonl"], "/nonexistent/dir"),
    (["send", HOURLY, "--broker", "127.0.0.1:1", "--drop", "1.5"], "0 to 1"),
])
def test_command_line_errors_are_one_line_and_fail(args, message):
    p = cli(*args)
    out, err = p.communicate(timeout=60)
    assert p.returncode != 0
    assert message in err.strip().splitlines()[-1]  # argparse puts its usage before the error line
    assert not out


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "idle"])
def test_receiver_stops_with_a_summary(broker, tmp_path, how):
    import signal
    where = "%s:%d" % broker
    db = tmp_path / "facts.db"
    p = cli("receive", "--broker", where, "--sqlite", str(db), *(["--idle", "0.3"] if how == "idle" else []))
    listening(p)
    if how != "idle":
        p.send_signal(getattr(signal, how))
    got = finish(p, timeout=60)
    assert got["facts"].startswith("0 ") and got["refused"].startswith("0 ") and "bytes received" in got
    with sqlite3.connect(db) as con:  # the table exists even when no fact came
        assert con.execute("SELECT COUNT(*) FROM facts").fetchone() == (0,)
