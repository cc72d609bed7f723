"""Sender-to-receiver replay of a CSV of readings, checked fact by fact.

Every row becomes one fact: the device is the "location" column (else one
station), the state the "weather" column (else "ok"), the time the "date"
column (else the first), and every other column a reading. The facts go
through the batch road and the receiver's road on two fresh contexts; each
answer is compared with the fact that was sent. Packets can be dropped at
random on the way, to see how many facts the receiver then rebuilds wrong
or refuses, with and without the fact check, the sender's periodic full
packets, and refresh requests fed back from the receiver to the sender.
"""
from __future__ import annotations

import csv
import dataclasses
import itertools
import json
import random
import time
from collections import Counter
from datetime import datetime, timezone
from typing import Dict, List, Optional, Tuple

from .compressor import Compressor
from .errors import DicoreError, StaleFact
from .facts import Fact, FactShape
from .packet import KINDS
from .roads import Batch, Receiver

__all__ = ["Report", "replay", "load_facts", "expected_object", "COLUMN_UNITS", "UNIT_MAP"]

# Units of the known weather columns; anything else travels without a unit.
COLUMN_UNITS = {"pressure": "hPa", "temperature": "°C", "temp_max": "°C", "temp_min": "°C", "wind": "m/s",
                "precipitation": "mm"}
UNIT_MAP = {"°c": "Cel"}
BATCH = 1000
# Contexts live for the whole process: each replay takes unused ones.
_contexts = itertools.count(1 << 62)


# A reading travels as round(value * 10**4) in 64 bits; anything beyond would saturate.
VALUE_LIMIT = 9223372036854775808.0 / 10000


def _epoch_ms(text: str) -> float:
    d = datetime.fromisoformat(text.strip())
    if d.tzinfo is None:
        d = d.replace(tzinfo=timezone.utc)
    return d.timestamp() * 1000.0


def _expected_unit(u: str) -> str:
    return "/".join(UNIT_MAP.get(p.lower(), p) for p in u.split("/"))


@dataclasses.dataclass
class Report:
    """What a replay saw. ``lost`` facts had their packet dropped; ``refused``
    ones reached a receiver that did not know their template; ``stale`` ones
    were refused by the fact check; ``wrong`` ones came back different from
    what was sent. ``repairs`` holds, for every time a template came back
    exact after facts of it were lost, refused or wrong, how many were."""
    facts: int = 0
    kinds: Counter = dataclasses.field(default_factory=Counter)
    wire_bytes: int = 0
    json_bytes: int = 0
    exact: int = 0
    lost: int = 0
    refused: int = 0
    stale: int = 0
    wrong: int = 0
    no_packet: int = 0
    seconds: float = 0.0
    drop_rate: float = 0.0
    refresh_every: Optional[int] = None
    fact_check: bool = True
    feedback: bool = False
    repairs: List[int] = dataclasses.field(default_factory=list)
    per_fact: List[Tuple[str, int, int]] = dataclasses.field(default_factory=list)  # (kind, packet bytes, json bytes)
    # Beside per_fact, entry for entry: the fact's time (ms since the epoch) and
    # what became of it: "exact", "lost" (packet dropped), "stale" (refused by
    # the fact check), "refused" (template unknown), "wrong". The plot marks
    # every status but "exact"; new statuses only need a name.
    per_fact_ms: List[float] = dataclasses.field(default_factory=list)
    per_fact_status: List[str] = dataclasses.field(default_factory=list)

    @property
    def mismatches(self) -> int:
        """Facts whose packet arrived but that did not come back exactly."""
        return self.refused + self.stale + self.wrong + self.no_packet

    def lines(self) -> List[str]:
        n = max(self.facts, 1)
        ratio = self.json_bytes / self.wire_bytes if self.wire_bytes else 0.0
        rate = self.facts / self.seconds if self.seconds else 0.0
        out = [
            "facts:            %d" % self.facts,
            "packets:          " + ", ".join("%s %d" % (k, self.kinds[k]) for k in ("full", "heartbeat", "differential")),
            "bytes on wire:    %d (%.1f per fact)" % (self.wire_bytes, self.wire_bytes / n),
            "as compact JSON:  %d (%.1f per fact), %.1fx the wire" % (self.json_bytes, self.json_bytes / n, ratio),
        ]
        if self.drop_rate:
            out += [
                "dropped packets:  %d (rate %g, refresh every %s, fact check %s%s)" % (
                    self.lost, self.drop_rate, self.refresh_every or "never", "on" if self.fact_check else "off",
                    ", feedback" if self.feedback else ""),
                "wrong on arrival: %d (rebuilt with stale values and delivered)" % self.wrong,
                "refused as stale: %d (the fact check did not match)" % self.stale,
                "refused unknown:  %d (template not known)" % self.refused,
            ]
            if self.repairs:
                out.append("repairs:          %d, facts lost before a repair: mean %.1f, max %d" % (
                    len(self.repairs), sum(self.repairs) / len(self.repairs), max(self.repairs)))
        out += [
            "facts back exact: %d of %d" % (self.exact, self.facts),
            "facts per second: %.0f (batch and receiver roads, one core)" % rate,
        ]
        return out


def load_facts(path: str) -> List[Tuple[int, FactShape, float, List[float]]]:
    """(aid, shape, time in ms, values) for every row of a CSV of readings.

    Raises ValueError naming the line and column of the first cell that is
    not a time or a number the replay can carry, or of a row whose cell count
    differs from the header's.
    """
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        rows = [(reader.line_num, row) for row in reader if row]
    if not header or not rows:
        raise ValueError("no rows in %s" % path)
    cols = header
    time_col = "date" if "date" in cols else cols[0]
    device_col = "location" if "location" in cols else None
    state_col = "weather" if "weather" in cols else None
    value_cols = [c for c in cols if c not in (time_col, device_col, state_col)]
    ti = cols.index(time_col)
    di = cols.index(device_col) if device_col else None
    si = cols.index(state_col) if state_col else None
    vi = [cols.index(c) for c in value_cols]
    shapes: Dict[Tuple[str, str], FactShape] = {}
    aids: Dict[str, int] = {}
    out = []
    for line, row in rows:
        if len(row) != len(cols):
            raise ValueError("line %d has %d cells, the header has %d" % (line, len(row), len(cols)))
        device = (row[di] if di is not None else "station").replace(" ", "_")
        aid = aids.setdefault(device, len(aids) + 1)
        state = row[si] if si is not None else "ok"
        shape = shapes.get((device, state))
        if shape is None:
            shape = shapes[(device, state)] = FactShape(device, state, [(c, "ok", COLUMN_UNITS.get(c, ""))
                                                                         for c in value_cols])
        try:
            ts = _epoch_ms(row[ti])
        except ValueError:
            raise ValueError("line %d, column %r: %r is not an ISO 8601 time" % (line, time_col, row[ti])) from None
        if not 0 <= ts < 2.0 ** 48:
            raise ValueError("line %d, column %r: %r is before 1970 or past the 48-bit millisecond range"
                             % (line, time_col, row[ti]))
        values = []
        for c, i in zip(value_cols, vi):
            try:
                v = float(row[i])
            except ValueError:
                raise ValueError("line %d, column %r: %r is not a number" % (line, c, row[i])) from None
            if not -VALUE_LIMIT <= v < VALUE_LIMIT:
                raise ValueError("line %d, column %r: %r is NaN, infinite or beyond +-%.4g, which 4 decimals "
                                 "cannot carry" % (line, c, row[i], VALUE_LIMIT))
            values.append(v)
        out.append((aid, shape, ts, values))
    return out


def expected_object(fact: Fact) -> dict:
    """The receiver's answer for a fact compressed with UNIT_MAP and precision 4, without "__packet_meta__"."""
    obj = {"id": fact.id, "s": fact.s, "t_raw": int(fact.timestamp)}
    for n, r in enumerate(fact.readings, 1):
        obj.update({"s%d_id" % n: r.id, "s%d_s" % n: r.s, "s%d_u" % n: _expected_unit(r.u),
                    "s%d_v" % n: round(r.v * 10000) / 10000.0})
    return obj


def replay(path: str, registry_root: Optional[str] = None, refresh_every: Optional[int] = None,
           drop_rate: float = 0.0, seed: int = 1, fact_check: bool = True, feedback: bool = False) -> Report:
    """Replays a CSV through the batch road and the receiver's road.

    With `registry_root`, the sender's and the receiver's templates persist
    under its "sender" and "receiver" subdirectories. `drop_rate` drops that
    share of packets at random (seeded) between the two roads. `fact_check`
    switches the check on at both ends. With `feedback`, every refused fact
    (stale or unknown template) becomes a refresh request that reaches the
    sender one fact later, so the fact after next of that template travels
    full; facts then go one by one.
    """
    if not 0.0 <= drop_rate <= 1.0:  # NaN too
        raise ValueError("drop_rate must be from 0 to 1, not %r" % (drop_rate,))
    rows = load_facts(path)
    facts = [shape.fact(ts, vals) for _, shape, ts, vals in rows]
    items = [(shape, aid, ts, vals) for aid, shape, ts, vals in rows]
    rng = random.Random(seed)
    keep = [rng.random() >= drop_rate for _ in items] if drop_rate else [True] * len(items)

    report = Report(drop_rate=drop_rate, refresh_every=refresh_every, fact_check=fact_check, feedback=feedback)
    sender_root = receiver_root = None
    if registry_root:
        sender_root, receiver_root = registry_root + "/sender", registry_root + "/receiver"
    with Compressor(units=UNIT_MAP, precision=4) as comp:
        batch = Batch(comp, next(_contexts), sender_root, refresh_every=refresh_every, fact_check=fact_check)
        receiver = Receiver(next(_contexts), receiver_root, fact_check=fact_check)

        def receive(packet: Optional[bytes], kept: bool):
            # The answer, None (no packet or dropped), "stale" or "refused".
            if packet is None or not kept:
                return None
            try:
                return receiver.receive(packet)
            except StaleFact:
                return "stale"
            except DicoreError:
                return "refused"

        start = time.perf_counter()
        packets: List[Optional[bytes]] = []
        answers: list = []
        if feedback:
            requests: List[Tuple[int, int, int]] = []  # (fact index it reaches the sender at, aid, tid)
            for i, item in enumerate(items):
                while requests and requests[0][0] <= i:
                    _, aid, tid = requests.pop(0)
                    batch.refresh(aid, tid)
                packet = batch.run_rows([item])[0]
                answer = receive(packet, keep[i])
                if isinstance(answer, str):
                    requests.append((i + 2, int.from_bytes(packet[2:6], "big"), packet[6]))
                packets.append(packet)
                answers.append(answer)
        else:
            for i in range(0, len(items), BATCH):
                packets += batch.run_rows(items[i:i + BATCH])
            # Without feedback the sender never waits for the receiver: all
            # kept packets go through the batch receiver at once.
            delivered = [p for p, kept in zip(packets, keep) if p is not None and kept]
            received = iter(receiver.receive_many(delivered))
            for packet, kept in zip(packets, keep):
                if packet is None or not kept:
                    answers.append(None)
                    continue
                answer = next(received)
                if isinstance(answer, StaleFact):
                    answer = "stale"
                elif isinstance(answer, DicoreError):
                    answer = "refused"
                answers.append(answer)
        report.seconds = time.perf_counter() - start

    broken: Counter = Counter()  # per (aid, tid): facts not delivered exact since the last exact one
    for fact, packet, kept, answer in zip(facts, packets, keep, answers):
        report.facts += 1
        as_json = len(json.dumps(dataclasses.asdict(fact), separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
        report.json_bytes += as_json
        if packet is None:
            report.no_packet += 1
            continue
        kind = KINDS.get(packet[0], "other")
        report.kinds[kind] += 1
        report.wire_bytes += len(packet)
        report.per_fact.append((kind, len(packet), as_json))
        report.per_fact_ms.append(fact.timestamp)
        if not kept:
            report.lost += 1
            status = "lost"
        elif answer == "stale":
            report.stale += 1
            status = "stale"
        elif answer == "refused" or not answer:
            report.refused += 1
            status = "refused"
        else:
            answer.pop("__packet_meta__", None)
            if answer == expected_object(fact):
                report.exact += 1
                status = "exact"
            else:
                report.wrong += 1
                status = "wrong"
        report.per_fact_status.append(status)
        template = (packet[2:6], packet[6])
        if status != "exact":
            broken[template] += 1
        elif broken[template]:
            report.repairs.append(broken.pop(template))
    return report
