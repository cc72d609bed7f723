"""Loss repair: packets dropped at random on real weather data. Without a
sequence number, a receiver that missed a packet rebuilds wrong facts (stale
values) or refuses a template it never learnt; the sender's periodic full
packets cut both down."""
import os

import pytest

import qvlib  # noqa: F401
from dicore.replay import replay

DATA = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "examples", "data", "weather")
DROP = 0.02
SEEDS = (1, 2, 3)


@pytest.mark.parametrize("name", ["weather.csv", "seattle-weather-hourly-normals.csv"])
def test_refresh_cuts_wrong_facts_after_loss(name, capsys):
    path = os.path.join(DATA, name)
    table = {}
    for refresh in (None, 50, 10):
        runs = [replay(path, refresh_every=refresh, drop_rate=DROP, seed=s, fact_check=False) for s in SEEDS]
        table[refresh] = (sum(r.lost for r in runs), sum(r.wrong for r in runs), sum(r.refused for r in runs),
                          sum(r.kinds["full"] for r in runs), sum(r.wire_bytes for r in runs))
        assert all(r.lost + r.wrong + r.refused + r.exact == r.facts for r in runs)
    with capsys.disabled():
        print("\n%s, %d%% of packets dropped, seeds %s:" % (name, DROP * 100, SEEDS))
        for refresh, (lost, wrong, refused, full, wire) in table.items():
            print("  refresh every %-5s lost %4d  wrong %4d  refused %4d  full packets %4d  wire bytes %d" % (
                refresh or "never", lost, wrong, refused, full, wire))
    bad = {k: v[1] + v[2] for k, v in table.items()}
    assert table[None][0] > 0 and bad[None] > 0
    # Same drops at the same packet positions; more full packets, fewer wrong facts.
    assert bad[10] < bad[None] and bad[10] <= bad[50] <= bad[None]
    assert table[10][3] > table[50][3] > table[None][3]
