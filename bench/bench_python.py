"""Timings of the dicore Python package against raw ctypes, json and msgpack.

    QV_LIB=build/quandralveth_dicore.so PYTHONPATH=python /usr/bin/python3 bench/bench_python.py

Run it on a Release build of an otherwise idle machine. Every figure is the
best of several repetitions (the least disturbed one).
"""
import base64
import ctypes
import gc
import itertools
import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from dicore import Batch, Compressor, Receiver, Sender, _native, split_batch_answer  # noqa: E402
from dicore.replay import UNIT_MAP, load_facts, replay  # noqa: E402

try:
    import msgpack
except ImportError:  # Debian: python3-msgpack
    msgpack = None

DATA = os.path.join(HERE, "..", "examples", "data", "weather", "seattle-weather-hourly-normals.csv")
REPEAT = 7
_ctx = itertools.count(0x4200_0000)


def best(fn, n, repeat=REPEAT):
    """Seconds per operation: the best of `repeat` runs of fn() doing n operations."""
    times = []
    for _ in range(repeat):
        gc.disable()
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) / n)
        gc.enable()
    return min(times)


def rows_of_data(times=12):
    """The hourly rows of one station, repeated with shifted times: about 105,000 facts."""
    rows = load_facts(DATA)
    aid, shape = rows[0][0], rows[0][1]
    year = 365 * 24 * 3600 * 1000.0
    return aid, shape, [(ts + k * year, vals) for k in range(times) for _, _, ts, vals in rows]


def bench_run_and_decompress(aid, shape, rows):
    n = 2000
    with Compressor(units=UNIT_MAP) as comp:
        texts = ["%d;%s" % (aid, comp.compress(shape.fact(ts, v))) for ts, v in rows[:n]]
    lib = _native.lib
    fn_run, fn_dec = lib.qv_fusion_run_json_v1, lib.qv_fusion_decompress_json_v1
    buf = ctypes.create_string_buffer(1 << 16)
    view = memoryview(buf).cast("B")

    # Raw ctypes: the request is ready, the answer copied out. Each repetition
    # replays the same texts on a fresh context, so both sides do the same work.
    def raw_run():
        ctx = next(_ctx)
        reqs = [('{"ctx_id":%d,"raw_input":%s}' % (ctx, json.dumps(t))).encode() for t in texts]

        def go():
            for r in reqs:
                k = fn_run(r, len(r), buf, 1 << 16)
                view[:k].tobytes()
        return go

    def wrapped_run():
        sender = Sender(next(_ctx))
        send = sender.send

        def go():
            for t in texts:
                send(t)
        return go

    t_raw = min(best(raw_run(), n, 1) for _ in range(REPEAT))
    t_wrap = min(best(wrapped_run(), n, 1) for _ in range(REPEAT))

    sender = Sender(next(_ctx))
    packets = [sender.send(t) for t in texts]
    ctx = next(_ctx)
    receiver = Receiver(ctx)
    for p in packets:  # the receiver knows the template; receiving again repeats the same answers
        receiver.receive_json(p)
    reqs = [('{"ctx_id":%d,"packet_b64":"%s"}' % (ctx, base64.b64encode(p).decode())).encode() for p in packets]

    def raw_dec():
        for r in reqs:
            k = fn_dec(r, len(r), buf, 1 << 16)
            view[:k].tobytes()

    def wrapped_dec():
        rj = receiver.receive_json
        for p in packets:
            rj(p)

    def wrapped_dict():
        rd = receiver.receive
        for p in packets:
            rd(p)

    t_raw_dec = best(raw_dec, n)
    t_wrap_dec = best(wrapped_dec, n)
    t_dict = best(wrapped_dict, n)
    print("Per call, %d facts of the hourly data (mostly differential packets):" % n)
    print("  run         raw ctypes %6.2f us   Sender.send          %6.2f us   wrapper adds %5.2f us" % (
        t_raw * 1e6, t_wrap * 1e6, (t_wrap - t_raw) * 1e6))
    print("  decompress  raw ctypes %6.2f us   Receiver.receive_json %5.2f us   wrapper adds %5.2f us" % (
        t_raw_dec * 1e6, t_wrap_dec * 1e6, (t_wrap_dec - t_raw_dec) * 1e6))
    print("              Receiver.receive (json.loads into a dict) %.2f us" % (t_dict * 1e6))
    return t_wrap - t_raw, t_wrap_dec - t_raw_dec


def bench_batch(aid, shape, rows, chunk=1000):
    n = len(rows)
    chunks = [rows[i:i + chunk] for i in range(0, n, chunk)]
    with Compressor(units=UNIT_MAP) as comp:
        def whole():
            batch = Batch(comp, next(_ctx))
            for c in chunks:
                batch.run_shaped(shape, aid, c)

        t_total = best(whole, n)

        # Where the time goes: packing, the library call (with the fact check,
        # as the Batch makes it by default), splitting the answer.
        items = shape.items
        packed = [items(aid, c) for c in chunks]

        def pack():
            for c in chunks:
                items(aid, c)

        t_pack = best(pack, n)
        bound = 4 + chunk * (47 + comp.text_bound(shape))
        out = ctypes.create_string_buffer(bound)
        fn = _native.lib.qv_pipeline_batch_flags_v1
        flags = 1 if Batch(comp, next(_ctx)).fact_check else 0
        answers = []

        def call():
            ctx = next(_ctx)
            answers.clear()
            for c in packed:
                data = struct.pack(">QQII", comp.handle, ctx, len(c), 0) + b"".join(c)
                k = fn(flags, data, len(data), out, bound)
                answers.append(out[:k])

        t_call = best(call, n)

        def split():
            for a in answers:
                split_batch_answer(a)

        t_split = best(split, n)
        wire = sum(len(p) for a in answers for p in split_batch_answer(a) if p)

    # The same facts encoded by json and msgpack, from the same times and values.
    ids = [(rid, rs, u) for rid, rs, u in shape.readings]

    def as_dict(ts, vals):
        return {"id": shape.id, "s": shape.s, "timestamp": ts,
                "readings": [{"id": rid, "s": rs, "v": v, "u": u} for (rid, rs, u), v in zip(ids, vals)]}

    dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
    dicts = [as_dict(ts, v) for ts, v in rows]
    t_json = best(lambda: [dumps(as_dict(ts, v)).encode() for ts, v in rows], n)
    t_json_enc = best(lambda: [dumps(d).encode() for d in dicts], n)
    json_bytes = sum(len(dumps(d).encode()) for d in dicts)
    print("\nBatch road, %d facts of one station in batches of %d, packing included:" % (n, chunk))
    print("  Batch.run_shaped   %6.3f us/fact = %8.0f facts/s" % (t_total * 1e6, 1 / t_total))
    print("    packing (FactShape.items) %6.3f us/fact" % (t_pack * 1e6))
    print("    library call (compress, fuse, packets)  %6.3f us/fact" % (t_call * 1e6))
    print("    splitting the answer      %6.3f us/fact" % (t_split * 1e6))
    print("    rest (request, bounds)    %6.3f us/fact" % ((t_total - t_pack - t_call - t_split) * 1e6))
    print("  json (dict built + dumps)   %6.3f us/fact = %8.0f facts/s; dumps alone %.3f us" % (
        t_json * 1e6, 1 / t_json, t_json_enc * 1e6))
    print("    batch road is %.2fx faster than json (%.2fx its dumps alone)" % (t_json / t_total, t_json_enc / t_total))
    line = "  bytes per fact: packets %.1f, json %.1f" % (wire / n, json_bytes / n)
    if msgpack is not None:
        packb = msgpack.Packer(use_bin_type=True).pack
        t_mp = best(lambda: [packb(as_dict(ts, v)) for ts, v in rows], n)
        t_mp_enc = best(lambda: [packb(d) for d in dicts], n)
        mp_bytes = sum(len(packb(d)) for d in dicts)
        print("  msgpack (dict built + pack) %6.3f us/fact = %8.0f facts/s; pack alone %.3f us" % (
            t_mp * 1e6, 1 / t_mp, t_mp_enc * 1e6))
        print("    batch road is %.2fx faster than msgpack (%.2fx its pack alone)" % (t_mp / t_total,
                                                                                  t_mp_enc / t_total))
        line += ", msgpack %.1f" % (mp_bytes / n)
    else:
        print("  msgpack: not installed (Debian: python3-msgpack)")
    print(line)
    return 1 / t_total


def bench_receive_many(aid, shape, rows):
    """The batch receiver from Python: the stream's packets on fresh contexts."""
    n = len(rows)
    with Compressor(units=UNIT_MAP) as comp:
        packets = Batch(comp, next(_ctx)).run_shaped(shape, aid, rows)
    t_json = min(best(lambda: Receiver(next(_ctx)).receive_many_json(packets), n, 1) for _ in range(REPEAT))
    t_dict = min(best(lambda: Receiver(next(_ctx)).receive_many(packets), n, 1) for _ in range(REPEAT))
    print("\nBatch receiver, %d packets of the same stream, one fresh context per run:" % n)
    print("  Receiver.receive_many_json  %6.3f us/packet = %8.0f packets/s" % (t_json * 1e6, 1 / t_json))
    print("  Receiver.receive_many       %6.3f us/packet = %8.0f dicts/s" % (t_dict * 1e6, 1 / t_dict))
    return 1 / t_json, 1 / t_dict


def bench_replay():
    """The README's replay, end to end (batch road, batch receiver, every fact compared)."""
    rates = []
    for _ in range(3):
        report = replay(DATA)
        rates.append(report.facts / report.seconds)
    print("\nReplay of %s: %.0f facts/s (best of 3)" % (os.path.basename(DATA), max(rates)))
    return max(rates)


def main():
    aid, shape, rows = rows_of_data()
    print("dicore %s, Python %s" % (_native.abi_info, sys.version.split()[0]))
    run_over, dec_over = bench_run_and_decompress(aid, shape, rows)
    rate = bench_batch(aid, shape, rows)
    json_rate, dict_rate = bench_receive_many(aid, shape, rows)
    replay_rate = bench_replay()
    print("\nTargets: wrapper overhead <= 1.5 us (run %.2f, decompress %.2f); batch >= 1200000 facts/s (%.0f)" % (
        run_over * 1e6, dec_over * 1e6, rate))
    print("         receive_many_json >= 1000000 packets/s (%.0f); receive_many >= 300000 dicts/s (%.0f); "
          "replay >= 250000 facts/s (%.0f)" % (json_rate, dict_rate, replay_rate))


if __name__ == "__main__":
    main()
