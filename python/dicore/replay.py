"""Sender-to-receiver replay of a CSV of readings, checked fact by fact."""
import csv
import dataclasses
import json
import time
from collections import Counter
from datetime import datetime, timezone
from typing import Dict, List, Optional

from .compressor import Compressor
from .facts import Fact, FactShape
from .packet import KINDS
from .roads import Batch, Receiver

# Units of the known weather columns; anything else travels without a unit.
COLUMN_UNITS = {"pressure": "hPa", "temperature": "°C", "temp_max": "°C", "temp_min": "°C", "wind": "m/s",
                "precipitation": "mm"}
UNIT_MAP = {"°c": "Cel"}
BATCH = 1000


def _epoch_ms(text: str) -> float:
    d = datetime.fromisoformat(text)
    if d.tzinfo is None:
        d = d.replace(tzinfo=timezone.utc)
    return d.timestamp() * 1000.0


def _expected_unit(u: str) -> str:
    return "/".join(UNIT_MAP.get(p.lower(), p) for p in u.split("/"))


@dataclasses.dataclass
class Report:
    facts: int = 0
    kinds: Counter = dataclasses.field(default_factory=Counter)
    wire_bytes: int = 0
    json_bytes: int = 0
    mismatches: int = 0
    seconds: float = 0.0
    per_fact: List[tuple] = dataclasses.field(default_factory=list)  # (kind, packet bytes, json bytes)

    def lines(self) -> List[str]:
        ratio = self.json_bytes / self.wire_bytes if self.wire_bytes else 0.0
        rate = self.facts / self.seconds if self.seconds else 0.0
        return [
            "facts:            %d" % self.facts,
            "packets:          " + ", ".join("%s %d" % (k, self.kinds[k]) for k in ("full", "heartbeat", "differential")),
            "bytes on wire:    %d (%.1f per fact)" % (self.wire_bytes, self.wire_bytes / max(self.facts, 1)),
            "as compact JSON:  %d (%.1f per fact), %.1fx the wire" % (self.json_bytes, self.json_bytes / max(self.facts, 1), ratio),
            "facts back exact: %d of %d" % (self.facts - self.mismatches, self.facts),
            "facts per second: %.0f (sender and receiver roads, one core)" % rate,
        ]


def load_rows(path: str):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise ValueError("no rows in %s" % path)
    cols = list(rows[0].keys())
    time_col = "date" if "date" in cols else cols[0]
    device_col = "location" if "location" in cols else None
    state_col = "weather" if "weather" in cols else None
    value_cols = [c for c in cols if c not in (time_col, device_col, state_col)]
    return rows, time_col, device_col, state_col, value_cols


def expected_object(fact: Fact) -> dict:
    obj = {"id": fact.id, "s": fact.s, "t_raw": int(fact.timestamp)}
    for n, r in enumerate(fact.readings, 1):
        obj.update({"s%d_id" % n: r.id, "s%d_s" % n: r.s, "s%d_u" % n: _expected_unit(r.u),
                    "s%d_v" % n: round(r.v * 10000) / 10000.0})
    return obj


def replay(path: str, ctx_sender: int = 9001, ctx_receiver: int = 9002, registry_root: Optional[str] = None,
           refresh_every: Optional[int] = None) -> Report:
    rows, time_col, device_col, state_col, value_cols = load_rows(path)
    shapes: Dict[str, FactShape] = {}
    aids: Dict[str, int] = {}
    facts, items = [], []
    for row in rows:
        device = (row[device_col] if device_col else "station").replace(" ", "_")
        aid = aids.setdefault(device, len(aids) + 1)
        state = row[state_col] if state_col else "ok"
        key = device + "\0" + state
        shape = shapes.get(key)
        if shape is None:
            shape = shapes[key] = FactShape(device, state, [(c, "ok", COLUMN_UNITS.get(c, "")) for c in value_cols])
        ts = _epoch_ms(row[time_col])
        vals = [float(row[c]) for c in value_cols]
        facts.append(shape.fact(ts, vals))
        items.append((aid, shape.item(aid, ts, vals)))

    report = Report()
    with Compressor(units=UNIT_MAP, precision=4) as comp:
        batch = Batch(comp, ctx_sender, registry_root, refresh_every=refresh_every)
        receiver = Receiver(ctx_receiver, registry_root)
        start = time.perf_counter()
        bound = max(s.text_bound(comp.max_state, comp.max_unit) for s in shapes.values())
        packets = []
        for i in range(0, len(items), BATCH):
            packets += batch.run_packed([blob for _, blob in items[i:i + BATCH]], bound)
        answers = [receiver.receive(p) if p is not None else None for p in packets]
        report.seconds = time.perf_counter() - start

    for fact, packet, answer in zip(facts, packets, answers):
        report.facts += 1
        as_json = len(json.dumps(dataclasses.asdict(fact), separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
        report.json_bytes += as_json
        if packet is None or answer is None:
            report.mismatches += 1
            continue
        kind = KINDS.get(packet[0], "other")
        report.kinds[kind] += 1
        report.wire_bytes += len(packet)
        report.per_fact.append((kind, len(packet), as_json))
        answer.pop("__packet_meta__", None)
        if answer != expected_object(fact):
            report.mismatches += 1
    return report
