"""The fact check from Python: Sender, Batch and Receiver write and verify it
by default, a refused fact raises StaleFact, and refresh repairs the template."""
import itertools
import os
import subprocess
import sys

import pytest

import qvlib  # noqa: F401
from dicore import Batch, Compressor, DicoreError, FactShape, Receiver, Sender, StaleFact, crc8
from dicore.replay import replay

DATA = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "examples", "data", "weather")
_ctx = itertools.count(0x1400_0000)


def text(t, a, b):
    return "7;dev.ok.AYvP5Wg%s|a>OK.Z:%s|b>OK.Z:%s|" % (t, a, b)


def truth(raw):
    """The fact object of raw as a fresh receiver gets it from a full packet."""
    obj = Receiver(next(_ctx)).receive(Sender(next(_ctx)).send(raw))
    del obj["__packet_meta__"]
    return obj


def fact(answer):
    del answer["__packet_meta__"]
    return answer


def body_of(packet):
    return packet[13:-3]


def test_the_switch_changes_only_the_check_of_heartbeats_and_differentials():
    on, off = Sender(next(_ctx)), Sender(next(_ctx), fact_check=False)
    for t, a, b in (("A", 1, 1), ("B", 1, 1), ("C", 2, 1)):
        p, q = on.send(text(t, a, b)), off.send(text(t, a, b))
        assert q[-3] == crc8(body_of(q))  # the plain body check
        if p[0] == 63:
            assert p == q
        else:
            assert p[:-3] == q[:-3]
            assert p[-3] == crc8(text(t, a, b).split(";", 1)[1].encode())


def test_stale_fact_is_raised_and_refresh_repairs_it():
    tx, rx, rx_plain = Sender(next(_ctx)), Receiver(next(_ctx)), Receiver(next(_ctx), fact_check=False)
    first = tx.send(text("A", 1, 1))
    rx.receive(first)
    rx_plain.receive(first)
    tx.send(text("B", 2, 1))  # lost
    hb = tx.send(text("C", 2, 1))
    assert hb[0] == 127
    with pytest.raises(StaleFact) as err:
        rx.receive(hb)
    e = err.value
    assert isinstance(e, DicoreError)
    assert (e.aid, e.tid, e.timestamp) == (7, hb[6], int.from_bytes(hb[7:13], "big"))
    assert '"error":"fact_check_failed"' in e.text
    # Without the check the same packet is delivered with the stale value.
    assert fact(rx_plain.receive(hb)) == truth(text("C", 1, 1))

    tx.refresh(e.aid, e.tid)
    repaired = tx.send(text("D", 2, 1))
    assert repaired[0] == 63
    assert fact(rx.receive(repaired)) == truth(text("D", 2, 1))
    after = tx.send(text("E", 2, 1))
    assert after[0] == 127
    assert fact(rx.receive(after)) == truth(text("E", 2, 1))
    with pytest.raises(ValueError):
        tx.refresh(7, 256)


def test_both_switches_off_deliver_the_stale_value_silently():
    tx, rx = Sender(next(_ctx), fact_check=False), Receiver(next(_ctx), fact_check=False)
    rx.receive(tx.send(text("A", 1, 1)))
    tx.send(text("B", 2, 1))  # lost
    assert fact(rx.receive(tx.send(text("C", 2, 1)))) == truth(text("C", 1, 1))  # wrong, and no error


def test_batch_refresh():
    shape = FactShape("dev", "ok", [("a", "ok", ""), ("b", "ok", "")])
    with Compressor() as comp:
        batch, rx = Batch(comp, next(_ctx)), Receiver(next(_ctx))
        p = batch.run_shaped(shape, 9, [(1.7e12, (1.0, 1.0)), (1.7e12 + 1000, (2.0, 1.0))])
        rx.receive(p[0])  # p[1], the differential, is lost
        (hb,) = batch.run_shaped(shape, 9, [(1.7e12 + 2000, (2.0, 1.0))])
        with pytest.raises(StaleFact) as err:
            rx.receive(hb)
        batch.refresh(err.value.aid, err.value.tid)
        rows = [(shape, 9, 1.7e12 + 3000, (2.0, 1.0)), (shape, 9, 1.7e12 + 4000, (2.0, 1.0))]
        out = batch.run_rows(rows)
        assert [q[0] for q in out] == [63, 127]
        got = [fact(rx.receive(q)) for q in out]
        assert got[0]["s1_v"] == got[1]["s1_v"] == 2.0 and got[0]["t_raw"] == 1.7e12 + 3000
        # The refresh was served once.
        assert batch.run_rows(rows[:1])[0][0] == 127
        # Without the check the batch gives the plain packets.
        plain = Batch(comp, next(_ctx), fact_check=False).run_shaped(shape, 9, [(1.7e12, (1.0, 1.0)),
                                                                             (1.7e12 + 1000, (2.0, 1.0))])
        assert plain[1][-3] == crc8(body_of(plain[1]))


@pytest.mark.parametrize("name", ["weather.csv", "seattle-weather-hourly-normals.csv"])
def test_replay_with_loss(name):
    path = os.path.join(DATA, name)
    off = replay(path, drop_rate=0.05, seed=3, fact_check=False)
    on = replay(path, drop_rate=0.05, seed=3)
    fed = replay(path, drop_rate=0.05, seed=3, feedback=True)
    for r in (off, on, fed):
        assert r.lost + r.wrong + r.stale + r.refused + r.exact == r.facts
    assert off.stale == 0 and off.wrong > 0
    # The same drops: the facts delivered wrong without the check are refused
    # with it, bar the one in 256 a CRC-8 lets through.
    assert on.lost == off.lost
    assert on.wrong <= on.stale // 32 + 1
    assert on.stale + on.wrong >= off.wrong
    # Feedback repairs templates within a couple of facts.
    assert fed.stale + fed.refused < on.stale + on.refused
    assert fed.repairs and max(fed.repairs) < max(on.repairs)


def test_cli_replay_reports_refusals():
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..", "..", "python"))
    replay_cli = [sys.executable, "-m", "dicore", "replay", os.path.join(DATA, "weather.csv"), "--drop", "0.05"]
    out = subprocess.run(replay_cli + ["--feedback"], capture_output=True, text=True, env=env, timeout=300)
    assert "refused as stale:" in out.stdout and "repairs:" in out.stdout, out.stdout + out.stderr
    assert "wrong on arrival: 0" in out.stdout or "wrong on arrival: 1 " in out.stdout
    out = subprocess.run(replay_cli + ["--no-fact-check"], capture_output=True, text=True, env=env, timeout=300)
    assert "refused as stale: 0" in out.stdout, out.stdout + out.stderr


def test_batch_refresh_of_packed_and_fact_items():
    shape = FactShape("dev", "ok", [("a", "ok", "")])
    with Compressor() as comp:
        for as_fact in (True, False):
            batch = Batch(comp, next(_ctx))
            item = (lambda t, v: shape.fact(t, (v,))) if as_fact else (lambda t, v: shape.pack(t, (v,)))
            first = batch.run([(5, item(1.7e12, 1.0), False), (5, item(1.7e12 + 1000, 2.0), False)])
            assert [p[0] for p in first] == [63, 170]
            batch.refresh(5, first[1][6])
            # A packed fact's template is known only once the batch has looked
            # at it, so its refresh may take one more batch.
            kinds = [p[0] for t in (2, 3, 4) for p in batch.run([(5, item(1.7e12 + t * 1000, 2.0), False)])]
            assert kinds.count(63) == 1 and (kinds[0] == 63 or not as_fact), kinds
