#!/usr/bin/env python3
"""Loss table: the bundled weather data sets replayed with packets dropped at
random, with the fact check off, on, and on with refresh requests fed back to
the sender (one fact late).

    QV_LIB=build/release/quandralveth_dicore.so python3 scripts/loss_table.py [--rates 0.02,0.05,0.1] [--seeds 1,2,3]

Per data set, loss rate and mode, summed over the seeds: facts dropped on the
way; facts delivered wrong (with the check on: stale facts whose CRC-8 matched
all the same); facts refused (stale, plus unknown template); facts lost before
a repair (mean and max per repair: dropped, refused or wrong facts of a
template before it came back exact); and wire bytes per fact.
"""
from __future__ import annotations

import argparse
import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from dicore.replay import replay  # noqa: E402

MODES = (("off", dict(fact_check=False)), ("on", dict(fact_check=True)),
         ("on+feedback", dict(fact_check=True, feedback=True)))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rates", default="0.02,0.05,0.1")
    p.add_argument("--seeds", default="1,2,3")
    p.add_argument("--data", default=os.path.join(HERE, "..", "examples", "data", "weather"))
    args = p.parse_args()
    rates = [float(r) for r in args.rates.split(",")]
    seeds = [int(s) for s in args.seeds.split(",")]
    passed = stale = 0
    print("| data set | loss | check | facts | dropped | wrong | refused stale | refused unknown "
          "| lost before repair (mean / max) | bytes per fact |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for path in sorted(glob.glob(os.path.join(args.data, "*.csv"))):
        for rate in rates:
            for mode, kw in MODES:
                runs = [replay(path, drop_rate=rate, seed=s, **kw) for s in seeds]
                repairs = [n for r in runs for n in r.repairs]
                facts = sum(r.facts for r in runs)
                wrong = sum(r.wrong for r in runs)
                if kw["fact_check"]:
                    passed += wrong
                    stale += wrong + sum(r.stale for r in runs)
                print("| %s | %g%% | %s | %d | %d | %d | %d | %d | %s | %.2f |" % (
                    os.path.basename(path), rate * 100, mode, facts, sum(r.lost for r in runs), wrong,
                    sum(r.stale for r in runs), sum(r.refused for r in runs),
                    "%.2f / %d" % (sum(repairs) / len(repairs), max(repairs)) if repairs else "-",
                    sum(r.wire_bytes for r in runs) / max(facts, 1)))
                sys.stdout.flush()
    print("\nstale facts that reached a checking receiver: %d; passed the CRC-8: %d (%.2f%%; 1/256 is 0.39%%)" % (
        stale, passed, 100.0 * passed / max(stale, 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
