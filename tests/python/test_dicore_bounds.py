"""dicore's buffer sizing: every bound holds on adversarial facts, and a
state-changing call is never made twice."""
import math

import pytest

import qvlib  # noqa: F401  (puts the package on the path)
from dicore import (Batch, Compressor, DicoreError, Fact, FactShape, FusionState, Reading, Receiver, Sender,
                    b62_encode)
from dicore import _buffers
from dicore.facts import unit_code_bound
from dicore.roads import ENTRY_OVERHEAD, PACKET_SLACK

LONG = 300
# Map values much longer than their keys, an empty key (so empty unit pieces
# and empty states grow), and a key that a number's rest turns into.
UNITS = {"": "U" * LONG, "x": "X" * LONG, "w": "W" * 200, "µg/m³": "ugm3", "°c": "Cel"}
STATES = {"": "S" * 250, "ok": "O" * 100}
# Units that grow most: empty pieces, numbers that take symbols or saturate,
# negative fractions with the longest base62 text, white space, non-ASCII.
UNIT_CASES = ["", "unknown", "/////", "-.9x", "-10.5x", "1000W/5000000Hz/20m/1500g/1e300x/-5m/2.5/info/ 25 /m//s",
              "9e18w/1e9w/1e6w/10w/-.9x/-.9x", " \u3000°C\u2003/µg/m³", "x/" * 40 + "x", "inf/NaN/-Infinity/.5/5."]


def _facts():
    out = [
        Fact("", "", 0.0),
        Fact("dev", "ok", 1.7e12, tuple(Reading("r%d" % i, "", -10.5, "/////") for i in range(200))),
        Fact("dev", "", float("nan"), tuple(Reading("r", "ok", v, u) for v, u in zip(
            [math.nan, math.inf, -math.inf, 1e308, -1e-300, -9.3e18, 0.5, -0.5, 2.5, 12.3456], UNIT_CASES))),
        Fact("dev", "ok", 2.0 ** 64, (Reading("t", "ok", 1.0, "x"),), geohash="g" * 3000,
             url="https://" + "u" * 10000, msg="é" * 5000),
        Fact("dev", "ok", -1.0, (), url="", msg="", geohash=""),
        Fact("Ä°€😀", "Ök", 1.7e9, (Reading("温度", "ÖK", 21.5, "°C/µg/m³"), Reading("|>.:;&#@", "a.b:c", -1.0, ":;|"))),
        Fact("d;x", "s|y", 1.7e12, (Reading("r>1", "s:2", 3.0, "m;s"),), geohash="a;b", msg="@;|"),
    ]
    return out


FACTS = _facts()
# The facts hold NaN, infinities, out-of-range values and times on purpose:
# the bounds must hold for whatever the library writes for them.
CONFIGS = [dict(saturate=True), dict(units=UNITS, states=STATES, precision=18, saturate=True),
           dict(units=UNITS, states=STATES, precision=0, ts_to_ms=True, saturate=True)]


@pytest.fixture(params=range(len(CONFIGS)), ids=["plain", "long-maps-p18", "long-maps-p0"])
def comp(request):
    with Compressor(**CONFIGS[request.param]) as c:
        yield c


def _bytes(text):
    return len(text.encode("utf-8"))


def test_text_bound_holds(comp):
    for fact in FACTS:
        n = _bytes(comp.compress(fact))
        assert n <= comp.text_bound(fact)
        assert comp.text_bound(fact) == comp.text_bound(fact.shape())
        assert comp.text_length(fact.pack()) == n


def _unit_code(comp, unit):
    # "d.s.<time>|r>s.<unit code>:<value>|": no map value or unit case holds ":" or "|".
    piece = comp.compress(Fact("d", "s", 0.0, (Reading("r", "s", -10.5, unit),))).split("|")[1]
    return piece[len("r>s."):piece.rindex(":")]


@pytest.mark.parametrize("unit", UNIT_CASES)
def test_unit_bound_holds_per_unit(comp, unit):
    assert _bytes(_unit_code(comp, unit)) <= unit_code_bound(unit, comp.max_unit)


def test_bound_is_close_for_the_largest_piece():
    # A negative fraction with the longest value text and a rest that maps to
    # the longest unit: the bound leaves only the bytes the proof rounds up.
    with Compressor(units={"x": "X" * LONG}, precision=18, saturate=True) as c:
        code = _unit_code(c, "-.9x")
        assert code == b62_encode(int(math.floor(-0.9 * 1e18))) + "," + "X" * LONG
        assert len(code) == 12 + 1 + LONG
        assert unit_code_bound("-.9x", c.max_unit) - len(code) == 5


def test_bound_is_exact_apart_from_unit_codes():
    # Longest state, saturated 12-character values, trailers without "https://":
    # only the unit codes leave room under the bound.
    with Compressor(states={"ok": "O" * 100}, precision=18, saturate=True) as c:
        fact = Fact("dév", "ok", 1.7e12, (Reading("r1", "ok", -10.5, "m/s"), Reading("r2", "ok", -20.0, "")),
                    geohash="u4pru", url="http://x.y/é", msg="hé!")
        text = c.compress(fact)
        assert text.split("|")[1].endswith(":" + b62_encode(-(1 << 63)))
        unit_slack = (unit_code_bound("m/s", 0) - 3) + (unit_code_bound("", 0) - 1)
        assert c.text_bound(fact) - _bytes(text) == unit_slack
        bare = Fact("dév", "ok", 1.7e12, geohash="u4pru", url="http://x.y/é", msg="hé!")
        assert c.text_bound(bare) == _bytes(c.compress(bare))


def _changed(fact, value):
    rs = list(fact.readings)
    if rs:
        rs[0] = Reading(rs[0].id, rs[0].s, value, rs[0].u)
    return Fact(fact.id, fact.s, fact.timestamp, tuple(rs), fact.geohash, fact.url, fact.msg)


def test_batch_entries_within_their_bounds(comp):
    # Full, heartbeat, differential and forced full of every adversarial fact;
    # a bound smaller than an answer would raise instead of returning.
    batch = Batch(comp, ctx_id=0x7B0000 + id(comp) % 1000)
    items = []
    for aid, fact in enumerate(FACTS, 1):
        items += [(aid, fact, False), (aid, fact, False), (aid, _changed(fact, 7.25), False), (aid, fact, True),
                  (aid, fact.pack(), False), (aid, _changed(fact, 8.5).pack(), True)]
    packets = batch.run(items)
    assert len(packets) == len(items)
    kinds = set()
    for (aid, fact, _), p in zip(items, packets):
        if p is None:
            continue
        kinds.add(p[0])
        f = fact if isinstance(fact, Fact) else None
        bound = comp.text_bound(f) if f else comp.text_length(fact)
        assert len(p) + 4 <= ENTRY_OVERHEAD + bound
    assert kinds == {63, 127, 170}


def test_sender_packets_within_request_bound():
    with Compressor(units=UNITS, states=STATES, precision=18, saturate=True) as comp:
        sender = Sender(ctx_id=0x7C0001)
        for aid, fact in enumerate(FACTS, 1):
            for f, full in ((fact, False), (fact, False), (_changed(fact, -0.9), False), (fact, True)):
                raw = "%d;%s" % (aid, comp.compress(f))
                try:
                    p = sender.send(raw)
                except DicoreError as e:
                    # Only a time text that cannot go into a packet (a "." in the
                    # fact's state moves the cut) gives none; that is a refusal,
                    # never a bound overrun. A differential value over 255 bytes
                    # travels whole.
                    assert "time text" in str(e) and e.text is None
                    continue
                assert len(p) <= _bytes(raw) + PACKET_SLACK


def test_fusion_apply_frame_bound():
    # Empty new values against long stored ones: the frame spends one byte
    # per value where the blob spends four, plus a 16-byte mask.
    with FusionState() as st:
        sig = "d.{TS}|" + "r>\x01:\x01|" * 64
        st.apply(1, sig, ["v" * 200] * 128)
        frame = st.apply(1, sig, [""] * 128)
        assert frame.cmd == 170 and len(frame.payload) == 16 + 128


class _Fake:
    """An export that always answers `answer`, counting its calls."""
    __name__ = "fake"

    def __init__(self, *answers):
        self.answers, self.calls = list(answers), 0

    def __call__(self, data, n, out, cap):
        self.calls += 1
        return self.answers.pop(0)


def test_bounded_calls_are_never_repeated():
    fn = _Fake(-100)
    with pytest.raises(DicoreError, match="beyond the proven bound of 10"):
        _buffers.call_bounded(fn, b"x", 10, buffer=_buffers.OutBuffer(4))
    assert fn.calls == 1
    fn = _Fake(0)
    with pytest.raises(DicoreError) as e:
        _buffers.call_bounded(fn, b"x", 10, buffer=_buffers.OutBuffer(4))
    assert fn.calls == 1 and e.value.text is None


def test_repeatable_calls_grow_once():
    buf = _buffers.OutBuffer(4)
    fn = _Fake(-100, 3)
    assert _buffers.call_repeatable(fn, b"x", buffer=buf) == b"\x00" * 3
    assert fn.calls == 2 and buf.size >= 100


def _big_stream(comp):
    shape = FactShape("d" * 3000, "ok", [("a", "ok", "°C"), ("b", "ok", "x/" * 30)], msg="m" * 2000)
    vals = [[1.0, 2.0], [1.0, 2.0], [1.5, 2.0], [1.5, 2.5], [1.5, 2.5], [9.0, 9.0]]
    return Batch(comp, 0x7D0001).run_shaped(shape, 5, [(1.7e12 + i, v) for i, v in enumerate(vals)])


def test_receiver_repeat_gives_the_same_answers():
    # A 1-byte buffer makes every answer a repeat; the answers and the state
    # they leave must match a receiver that never repeats.
    with Compressor(units=UNITS) as comp:
        packets = _big_stream(comp)
    assert [p[0] for p in packets] == [63, 127, 170, 170, 127, 170]
    tiny, roomy = Receiver(0x7D0002, initial_buffer=1), Receiver(0x7D0003, initial_buffer=1 << 20)
    for p in packets:
        assert tiny.receive(p) == roomy.receive(p)
    assert tiny._buf.size < (1 << 20)


def test_fusion_receive_apply_repeat_keeps_state():
    sig = "g" * 3000 + ".{TS}|a>\x01:\x01|b>\x01:\x01|"
    with FusionState() as tx, FusionState() as rx:
        assert tx.apply(9, sig, ["x", "1", "y", "2"]).cmd == 63
        rx.seed(9, [(24, sig, ["x", "1", "y", "2"])])
        for vals in (["x", "5", "y", "2"], ["x", "5", "y", "7"], ["x", "5", "y", "7"]):
            f = tx.apply(9, sig, vals)
            text = rx.receive_apply(9, f.cmd, f.tid, "AAAAAAAA", f.payload)
            assert text == ("g" * 3000 + ".AAAAAAAA|a>%s:%s|b>%s:%s|" % tuple(vals)).encode()
