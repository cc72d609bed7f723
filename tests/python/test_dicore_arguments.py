"""Arguments checked in Python before the library is called: wrong types raise
TypeError naming the argument or field, values the wire cannot carry raise
ValueError naming the field (unless the compressor saturates), and the
package's input errors are ValueErrors too."""
import itertools
import math
import os

import pytest

import qvlib  # noqa: F401
import dicore
from dicore import (Batch, Compressor, DicoreError, Fact, FactShape, FusionState, Reading, Receiver, Sender, b62_decode, b62_encode,
                    crc8, crc16, decompose, packet_from_text, parse_header)
from dicore.errors import InputError

_ctx = itertools.count(0x6300_0000)
SHAPE = FactShape("dev", "ok", [("t", "ok", "°C"), ("h", "ok", "%")])


def fact(v=1.5, ts=1_700_000_000_000.0):
    return Fact("dev", "ok", ts, (Reading("t", "ok", v, "°C"),))


def _batch(**kw):
    return Batch(Compressor(**kw), next(_ctx))


TYPE_ERRORS = [
    ("crc8 str", lambda: crc8("abc"), "data"),
    ("crc16 str", lambda: crc16("abc"), "data"),
    ("crc8 poly", lambda: crc8(b"abc", 7.0), "poly"),
    ("parse_header hex text", lambda: parse_header("7f0100000007180000000000000000"), "packet"),
    ("inspect str", lambda: dicore.inspect("7f01"), "packet"),
    ("b62_encode str", lambda: b62_encode("5"), "value"),
    ("b62_decode bytes", lambda: b62_decode(b"5"), "text"),
    ("packet_from_text bytes", lambda: packet_from_text(b"7f01"), "text"),
    ("decompose int", lambda: decompose(5), "text"),
    ("Batch None", lambda: Batch(None, 1), "compressor"),
    ("Compressor unit value", lambda: Compressor(units={"c": 5}), "units['c']"),
    ("Compressor unit key", lambda: Compressor(units={5: "c"}), "units keys"),
    ("Compressor state value", lambda: Compressor(states={"a": None}), "states['a']"),
    ("Compressor units list", lambda: Compressor(units=[("a", "b")]), "units"),
    ("Reading value str", lambda: Reading("t", "ok", "21.5"), "Reading.v"),
    ("Reading value None", lambda: Reading("t", "ok", None), "Reading.v"),
    ("Reading unit", lambda: Reading("t", "ok", 1.0, None), "Reading.u"),
    ("Fact timestamp", lambda: Fact("d", "ok", "now"), "Fact.timestamp"),
    ("Fact reading", lambda: Fact("d", "ok", 0.0, (1.0,)), "Fact.readings[0]"),
    ("Fact id", lambda: Fact(7, "ok", 0.0), "Fact.id"),
    ("Fact msg", lambda: Fact("d", "ok", 0.0, msg=b"x"), "Fact.msg"),
    ("FactShape reading unit", lambda: FactShape("d", "ok", [("t", "ok", 3)]), "readings[0] u"),
    ("shape item value", lambda: SHAPE.item(1, 0.0, [1.0, "x"]), "'h'"),
    ("shape items value", lambda: SHAPE.items(1, [(0.0, [1.0, 2.0]), (0.0, [1.0, "x"])]), "'h'"),
    ("shape pack time", lambda: SHAPE.pack(None, [1.0, 2.0]), "timestamp"),
    ("run_rows value", lambda: _batch().run_rows([(SHAPE, 1, 0.0, [1.0, "2"])]), "'h'"),
    ("compress str", lambda: Compressor().compress("dev.ok"), "fact"),
    ("receive str", lambda: Receiver(next(_ctx)).receive("7f01"), "packet"),
    ("send bytes", lambda: Sender(next(_ctx)).send(b"1;d.s.AAAAAAAA|"), "raw_input"),
    ("Sender ctx_id float", lambda: Sender(1.0), "ctx_id"),
    ("apply aid str", lambda: FusionState().apply("1", "s\x01", ["1"]), "aid"),
    ("seed tid float", lambda: FusionState().seed(1, [(24.0, "s\x01", ["1"])]), "tid"),
]


@pytest.mark.parametrize("call,named", [c[1:] for c in TYPE_ERRORS], ids=[c[0] for c in TYPE_ERRORS])
def test_wrong_types_raise_type_error_naming_the_argument(call, named):
    with pytest.raises(TypeError) as e:
        call()
    assert named in str(e.value)


VALUE_ERRORS = [
    ("NaN", lambda c: c.compress(fact(math.nan)), "readings[0].v"),
    ("inf", lambda c: c.compress(fact(math.inf)), "readings[0].v"),
    ("-inf", lambda c: c.compress(fact(-math.inf)), "readings[0].v"),
    ("-1e305", lambda c: c.compress(fact(-1e305)), "readings[0].v"),
    # 1e15 at 4 decimals is 1e19, past the signed 64-bit range of the value text.
    ("1e15", lambda c: c.compress(fact(1e15)), "readings[0].v"),
    ("NaN time", lambda c: c.compress(fact(ts=math.nan)), "timestamp"),
    ("negative time", lambda c: c.compress(fact(ts=-1.0)), "timestamp"),
    ("time past 48 bits", lambda c: c.compress(fact(ts=float(1 << 48))), "timestamp"),
    ("batch run", lambda c: Batch(c, next(_ctx)).run([(1, fact(math.nan), False)]), "readings[0].v"),
    ("run_shaped", lambda c: Batch(c, next(_ctx)).run_shaped(SHAPE, 1, [(0.0, [1.0, 2.0]), (0.0, [1.0, math.inf])]),
     "row 1 value of reading 'h'"),
    ("run_rows time", lambda c: Batch(c, next(_ctx)).run_rows([(SHAPE, 1, -5.0, [1.0, 2.0])]), "row 0 timestamp"),
    ("send_fact", lambda c: Sender(next(_ctx)).send_fact(c, fact(math.nan), 1), "readings[0].v"),
]

RANGE_ERRORS = [
    ("apply aid negative", lambda: FusionState().apply(-1, "s\x01", ["1"]), "aid"),
    ("receive_apply cmd", lambda: FusionState().receive_apply(1, 256, 24, "AAAAAAAA", b""), "cmd"),
    ("seed aid", lambda: FusionState().seed(1 << 32, []), "aid"),
]


@pytest.mark.parametrize("call,named", [c[1:] for c in RANGE_ERRORS], ids=[c[0] for c in RANGE_ERRORS])
def test_out_of_range_arguments_raise_value_error_naming_them(call, named):
    with pytest.raises(ValueError) as e:
        call()
    assert named in str(e.value)


@pytest.mark.parametrize("call,named", [c[1:] for c in VALUE_ERRORS], ids=[c[0] for c in VALUE_ERRORS])
def test_values_the_wire_cannot_carry_raise_value_error_naming_the_field(call, named):
    with Compressor(precision=4) as comp:
        with pytest.raises(ValueError) as e:
            call(comp)
    assert named in str(e.value) and "saturate=True" in str(e.value)


# run_shaped checks a whole batch at once: a bad row among good ones is still
# found and named, whatever makes it bad.
SHAPED_ROWS = [
    ("NaN among many", [(0.0, [1.0, 2.0])] * 5 + [(0.0, [1.0, math.nan])] + [(0.0, [1.0, 2.0])] * 5,
     ValueError, "row 5 value of reading 'h'"),
    ("NaN time among many", [(0.0, [1.0, 2.0]), (math.nan, [1.0, 2.0]), (5.0, [1.0, 2.0])], ValueError,
     "row 1 timestamp"),
    ("-inf", [(0.0, [-math.inf, 2.0])], ValueError, "row 0 value of reading 't'"),
    ("past the range, beside a small value", [(0.0, [1.0, 9.3e14]), (0.0, [-1.0, 0.0])], ValueError,
     "row 0 value of reading 'h'"),
    ("below the range", [(0.0, [1.0, 2.0]), (0.0, [-9.3e14, 0.0])], ValueError, "row 1 value of reading 't'"),
    ("time past 48 bits", [(0.0, [1.0, 2.0]), (float(1 << 48), [1.0, 2.0])], ValueError, "row 1 timestamp"),
    ("negative int time", [(-1, [1, 2])], ValueError, "row 0 timestamp"),
    ("bool value", [(0.0, [1.0, 2.0]), (0.0, [True, 2.0])], TypeError, "'t'"),
    ("str value", [(0.0, [1.0, "2"])], TypeError, "'h'"),
]


@pytest.mark.parametrize("rows,error,named", [c[1:] for c in SHAPED_ROWS], ids=[c[0] for c in SHAPED_ROWS])
def test_run_shaped_finds_the_bad_row_of_a_batch(rows, error, named):
    with Compressor(precision=4) as comp:
        with pytest.raises(error) as e:
            Batch(comp, next(_ctx)).run_shaped(SHAPE, 1, rows)
    assert named in str(e.value)


def test_run_shaped_takes_ints_and_floats_up_to_the_edges():
    rows = [(0, [1, 2.5]), (float((1 << 48) - 1), [9.2e14, -9.2e14]), (1_700_000_000_000.0, [0, 0.0])]
    with Compressor(precision=4) as comp:
        packets = Batch(comp, next(_ctx)).run_shaped(SHAPE, 1, rows)
    assert all(p is not None for p in packets)
    with Compressor(ts_to_ms=True) as secs:  # seconds, read as milliseconds
        assert Batch(secs, next(_ctx)).run_shaped(SHAPE, 1, [(1.7e9, [1.0, 2.0]), (1.7e12, [1.0, 2.0])])[1]


def test_limits_follow_the_precision_and_include_the_edges():
    with Compressor(precision=0) as p0, Compressor(precision=4) as p4:
        p0.compress(fact(1e15))  # 1e15 fits 64 bits without decimals
        p4.compress(fact(9.2e14))
        p4.compress(fact(-9.2e14))
        p4.compress(fact(ts=0.0))
        p4.compress(fact(ts=float((1 << 48) - 1)))
        with pytest.raises(ValueError):
            p0.compress(fact(1e19))
    with Compressor(ts_to_ms=True) as secs:
        secs.compress(fact(ts=1.7e9))  # seconds, read as milliseconds
        with pytest.raises(ValueError):
            secs.compress(fact(ts=-1.0))


def test_saturate_keyword_gives_the_library_substitutes():
    # NaN and infinities travel as 0; values beyond the range as the clamped
    # extreme (unless scaling overflows to an infinity); a negative time as 0.
    with Compressor(saturate=True) as sat:
        zero = sat.compress(fact(0.0))
        for v in (math.nan, math.inf, -math.inf):
            assert sat.compress(fact(v)) == zero
        assert sat.compress(fact(1e300)) == sat.compress(fact(1e16)) != zero
        assert sat.compress(fact(-1e16)) not in (zero, sat.compress(fact(1e16)))
        assert sat.compress(fact(-1e305)) == zero  # scaled, it overflows the double itself
        assert sat.compress(fact(ts=-5.0)) == sat.compress(fact(ts=0.0))
        assert sat.compress(fact(ts=math.nan)) == sat.compress(fact(ts=0.0))
        packets = Batch(sat, next(_ctx)).run_rows([(SHAPE, 1, 0.0, [math.nan, 2.0])])
        assert packets[0] is not None


def test_a_refused_row_leaves_the_context_untouched():
    with Compressor() as comp:
        batch = Batch(comp, next(_ctx))
        rows = [(SHAPE, 1, 60000.0 * i, [20.0, 50.0]) for i in range(3)] + [(SHAPE, 1, 0.0, [math.nan, 1.0])]
        with pytest.raises(ValueError, match="row 3"):
            batch.run_rows(rows)
        # Nothing was sent: the first row still opens with a full packet.
        assert batch.run_rows(rows[:1])[0][0] == 63


INPUT_ERRORS = [
    ("short packet", lambda: parse_header(b"\x3f\x01\x00")),
    ("empty packet", lambda: parse_header(b"")),
    ("b62 text", lambda: b62_decode("1.5")),
    ("b62 NUL", lambda: b62_decode("12\x003")),
    ("not hex", lambda: packet_from_text("abc", "hex")),
    ("neither", lambda: packet_from_text("not a packet!")),
    ("empty fact", lambda: Compressor().compress(b"")),
    ("empty text", lambda: decompose("")),
]


@pytest.mark.parametrize("call", [c[1] for c in INPUT_ERRORS], ids=[c[0] for c in INPUT_ERRORS])
def test_input_errors_are_value_errors_and_dicore_errors(call):
    with pytest.raises(ValueError) as e:
        call()
    assert isinstance(e.value, DicoreError) and isinstance(e.value, InputError)


def test_bytes_like_inputs_are_accepted():
    p = b"\x7f\x01\x00\x00\x00\x01\x18" + bytes(6) + b"\x00"
    p += crc16(p).to_bytes(2, "big")
    assert crc8(bytearray(b"123456789")) == crc8(memoryview(b"123456789")) == 0xF4
    assert parse_header(bytearray(p)) == parse_header(p) and parse_header(p).crc16_ok


def test_package_is_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(dicore.__file__), "py.typed"))
