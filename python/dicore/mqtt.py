"""Packets over an MQTT broker: a CSV sender and a receiver with loss repair by feedback.

Topics:
* ``dicore/<aid>``: the packets of source ``aid`` (decimal), one binary packet per message.
* ``dicore/<aid>/refresh``: refresh requests for that source. The payload is the template id as
  decimal ASCII text (e.g. ``b"24"``); the sender then sends the next fact of that template full.

The receiver subscribes to ``dicore/+`` (one level, so it never sees the refresh topics), decodes
what arrives in bursts, writes one JSON line or SQLite row per fact and asks for a refresh for
every fact it refuses. A refused fact is one whose template it does not know (its full packet was
lost) or, with the fact check, one rebuilt from stale values.

Repeats: QoS 1 delivers at least once, so a packet can arrive twice, and a redelivered packet can
come after later ones. Decoding an old full or differential packet again would put old values back
into the receiver's template and make later facts wrong, so the receiver keeps, per source, the
newest timestamp and the templates seen at it, and drops a packet that is older than that or
repeats a template at that timestamp. The cost: a source must not send two facts of one template
in the same millisecond, and a source whose clock steps back loses the facts until it passes its
old time again (both are counted as repeats).

paho-mqtt (Debian python3-paho-mqtt) is imported only by this module.
"""
from __future__ import annotations

import dataclasses
import itertools
import json
import queue
import random
import sqlite3
import threading
import time
from collections import Counter
from typing import Callable, Dict, List, Optional, Sequence, Set, Tuple

from .compressor import Compressor
from .errors import DicoreError, StaleFact
from .facts import FactShape
from .packet import KINDS, PacketHeader, parse_header
from .replay import UNIT_MAP, load_facts
from .roads import U32_MAX, Batch, Receiver

try:
    import paho.mqtt.client as _paho
except ImportError:  # reported when a sender or receiver is made
    _paho = None

__all__ = ["MqttError", "MqttSender", "MqttReceiver", "SendReport", "ReceiveReport", "parse_broker",
           "parse_shard", "data_topic", "refresh_topic"]

TOPIC_PREFIX = "dicore/"
CHUNK = 32          # facts per batch call; a refresh request takes effect at the next chunk
BURST = 1024        # messages the receiver decodes per round at most
CONNECT_TIMEOUT = 10.0
FLUSH_TIMEOUT = 120.0
# Messages the sender has at the broker unacknowledged (paho's default of 20 waits for round trips).
INFLIGHT = 1000
# Contexts live for the whole process: every sender and receiver takes unused ones.
_contexts = itertools.count(1 << 61)

Row = Tuple[int, FactShape, float, List[float]]  # as load_facts gives them: aid, shape, time in ms, values


class MqttError(DicoreError):
    """The broker could not be reached, refused us, or did not answer in time."""


def data_topic(aid: int) -> str:
    return "%s%d" % (TOPIC_PREFIX, aid)


def refresh_topic(aid: int) -> str:
    return "%s%d/refresh" % (TOPIC_PREFIX, aid)


def parse_broker(text: str) -> Tuple[str, int]:
    """"HOST:PORT" (or "HOST", port 1883) -> (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = text, "1883"
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("broker must be HOST:PORT, not %r" % text)
    return host, int(port)


def parse_shard(text: str) -> Tuple[int, int]:
    """"I/N" -> (i, n) with 0 <= i < n."""
    i, sep, n = text.partition("/")
    if not sep or not i.isdigit() or not n.isdigit() or not 0 <= int(i) < int(n):
        raise ValueError("shard must be I/N with 0 <= I < N, not %r" % text)
    return int(i), int(n)


def _client(client_id: str = "") -> "_paho.Client":
    if _paho is None:
        raise MqttError("paho-mqtt is not installed (Debian: python3-paho-mqtt)")
    if hasattr(_paho, "CallbackAPIVersion"):  # paho-mqtt 2 asks which callback signatures we use
        return _paho.Client(_paho.CallbackAPIVersion.VERSION1, client_id=client_id, clean_session=True)
    return _paho.Client(client_id=client_id, clean_session=True)


def _publish_size(topic: str, payload_len: int, qos: int) -> int:
    """Bytes of an MQTT PUBLISH message: fixed header, remaining length, topic, packet id, payload."""
    rest = 2 + len(topic.encode("utf-8")) + (2 if qos else 0) + payload_len
    length_bytes = 1
    while rest >= 128 ** length_bytes:
        length_bytes += 1
    return 1 + length_bytes + rest


class _Link:
    """One paho client on its own network thread: connect, subscribe, and wait for the broker's answers."""

    def __init__(self, host: str, port: int, client_id: str = "") -> None:
        self.host, self.port = host, port
        self.client = _client(client_id)
        self._cond = threading.Condition()
        self._connack: Optional[int] = None
        self._subacks: Set[int] = set()
        self._topics: List[Tuple[str, int]] = []
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = self._on_subscribe

    def _on_connect(self, client, userdata, flags, rc) -> None:
        with self._cond:
            self._connack = rc
            self._cond.notify_all()
        if rc == 0 and self._topics:  # paho reconnects on its own; a clean session forgot our subscriptions
            client.subscribe(list(self._topics))

    def _on_subscribe(self, client, userdata, mid, granted) -> None:
        with self._cond:
            self._subacks.add(mid)
            self._cond.notify_all()

    def where(self) -> str:
        return "%s:%d" % (self.host, self.port)

    def connect(self, topics: Sequence[Tuple[str, int]]) -> None:
        try:
            self.client.connect(self.host, self.port, keepalive=30)
        except (OSError, ValueError) as e:
            raise MqttError("broker %s unreachable: %s" % (self.where(), e)) from None
        self.client.loop_start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._connack is not None, CONNECT_TIMEOUT):
                self.close()
                raise MqttError("broker %s did not answer the connection" % self.where())
            if self._connack != 0:
                rc = self._connack
                self.close()
                raise MqttError("broker %s refused the connection: %s" % (self.where(), _paho.connack_string(rc)))
        if topics:
            try:
                self.subscribe(topics)
            except MqttError:
                self.close()
                raise

    def subscribe(self, topics: Sequence[Tuple[str, int]]) -> None:
        self._topics += topics
        rc, mid = self.client.subscribe(list(topics))
        with self._cond:
            if rc != 0 or not self._cond.wait_for(lambda: mid in self._subacks, CONNECT_TIMEOUT):
                raise MqttError("broker %s did not confirm the subscription" % self.where())

    def sync(self) -> None:
        """Returns once the broker has read everything sent before: it answers a connection's
        packets in order, so the acknowledgement of a subscription to a topic we already have
        comes after it took every earlier message."""
        rc, mid = self.client.subscribe(list(self._topics[:1]))
        with self._cond:
            if rc != 0 or not self._cond.wait_for(lambda: mid in self._subacks, FLUSH_TIMEOUT):
                raise MqttError("broker %s did not confirm what was sent" % self.where())

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


@dataclasses.dataclass
class SendReport:
    """What a sender did. ``lost`` lists the (aid, time in ms) of the facts dropped on purpose."""
    facts: int = 0
    published: int = 0
    dropped: int = 0
    no_packet: int = 0
    kinds: Counter = dataclasses.field(default_factory=Counter)
    wire_bytes: int = 0       # packet payloads published
    mqtt_bytes: int = 0       # the same as whole MQTT PUBLISH messages
    json_bytes: int = 0       # every fact as a JSON message payload
    json_mqtt_bytes: int = 0  # and as whole MQTT PUBLISH messages
    requests: int = 0         # refresh requests received
    forced: int = 0           # full packets sent for a template that had been asked for
    seconds: float = 0.0
    lost: List[Tuple[int, float]] = dataclasses.field(default_factory=list)

    def lines(self) -> List[str]:
        n = max(self.published, 1)
        f = max(self.facts, 1)
        return [
            "facts:            %d" % self.facts,
            "published:        %d (dropped on purpose %d, no packet %d)" % (self.published, self.dropped,
                                                                           self.no_packet),
            "packets:          " + ", ".join("%s %d" % (k, self.kinds[k]) for k in ("full", "heartbeat",
                                                                                   "differential")),
            "bytes published:  %d payload (%.1f per message), %d as MQTT messages (%.1f per message)" % (
                self.wire_bytes, self.wire_bytes / n, self.mqtt_bytes, self.mqtt_bytes / n),
            "as JSON messages: %d payload (%.1f per fact), %d as MQTT messages (%.1f per fact)" % (
                self.json_bytes, self.json_bytes / f, self.json_mqtt_bytes, self.json_mqtt_bytes / f),
            "refresh requests: %d received, %d facts sent full for them" % (self.requests, self.forced),
            "facts per second: %.0f (until the broker had the last one)" % (
                self.facts / self.seconds if self.seconds else 0.0),
        ]


class MqttSender:
    """Publishes facts as packets on ``dicore/<aid>`` and answers refresh requests.

    The packets come from the batch road in chunks of CHUNK facts (fewer at low rates), so a
    refresh request is applied at most one chunk after it arrives. `rate` is facts per second
    (0: as fast as the broker takes them); `drop` (a rate, or a callable of the fact's index and
    packet) loses messages before they are published, for tests and demonstrations.
    """

    def __init__(self, host: str, port: int, *, registry_root: Optional[str] = None,
                 refresh_every: Optional[int] = None, rate: float = 0.0, drop: object = 0.0, seed: int = 1,
                 qos: int = 1, fact_check: bool = True, client_id: str = "") -> None:
        if rate < 0:
            raise ValueError("rate must be 0 or more, not %r" % rate)
        if qos not in (0, 1):
            raise ValueError("qos must be 0 or 1, not %r" % qos)
        self.qos, self.rate = qos, rate
        self._link = _Link(host, port, client_id)
        self._comp = Compressor(units=UNIT_MAP, precision=4)
        self.batch = Batch(self._comp, next(_contexts), registry_root, refresh_every=refresh_every,
                           fact_check=fact_check)
        if callable(drop):
            self._drop: Optional[Callable[[int, bytes], bool]] = drop
        elif drop:
            if not 0.0 <= float(drop) <= 1.0:
                raise ValueError("drop rate must be 0 to 1, not %r" % drop)
            rng = random.Random(seed)
            self._drop = lambda i, packet, rate=float(drop): rng.random() < rate
        else:
            self._drop = None
        self.report = SendReport()
        self._requests: List[Tuple[int, int]] = []
        self._requests_lock = threading.Lock()
        self._asked: Set[Tuple[int, int]] = set()  # (source, template) asked for and not yet sent full
        self._acked = 0
        self._acked_cond = threading.Condition()
        self._subscribed: Set[int] = set()
        self._started: Optional[float] = None
        self._index = 0
        self._link.client.on_message = self._on_request
        self._link.client.on_publish = self._on_publish
        self._link.client.max_inflight_messages_set(INFLIGHT)

    def connect(self, aids: Sequence[int] = ()) -> "MqttSender":
        """Connects and subscribes to the refresh topics of `aids` before anything is sent."""
        self._link.connect([])
        self.subscribe(aids)
        return self

    def subscribe(self, aids: Sequence[int]) -> None:
        new = sorted(set(aids) - self._subscribed)
        if new:
            self._link.subscribe([(refresh_topic(a), 1) for a in new])
            self._subscribed.update(new)

    def _on_publish(self, client, userdata, mid) -> None:
        with self._acked_cond:
            self._acked += 1
            self._acked_cond.notify_all()

    def _on_request(self, client, userdata, msg) -> None:
        # Topic dicore/<aid>/refresh, payload the template id in decimal.
        parts = msg.topic.split("/")
        text = msg.payload.strip()
        if len(parts) != 3 or not parts[1].isdigit() or not text.isdigit() or len(text) > 3:
            return
        aid, tid = int(parts[1]), int(text)
        if aid <= U32_MAX and tid <= 255:
            with self._requests_lock:
                self._requests.append((aid, tid))

    def _take_requests(self) -> None:
        with self._requests_lock:
            requests, self._requests = self._requests, []
        for aid, tid in requests:
            self.report.requests += 1
            self._asked.add((aid, tid))
            self.batch.refresh(aid, tid)

    def _packets(self, rows: Sequence[Row]) -> List[Optional[bytes]]:
        return self.batch.run_rows([(shape, aid, ts, vals) for aid, shape, ts, vals in rows])

    def publish_rows(self, rows: Sequence[Row]) -> None:
        """Publishes one packet per row, in order, at the sender's rate."""
        self.subscribe([aid for aid, _, _, _ in rows])
        rep, client, qos, publish_size = self.report, self._link.client, self.qos, _publish_size
        chunk = max(1, min(CHUNK, int(self.rate // 10))) if self.rate else CHUNK
        if self._started is None:
            self._started = time.perf_counter()
        for c in range(0, len(rows), chunk):
            self._take_requests()
            part = rows[c:c + chunk]
            for (aid, _, ts, _), packet in zip(part, self._packets(part)):
                i = self._index
                self._index += 1
                rep.facts += 1
                if packet is None:
                    rep.no_packet += 1
                    continue
                kind = KINDS.get(packet[0], "other")
                if kind == "full":
                    tid = parse_header(packet).tid
                    if self._asked and (aid, tid) in self._asked:
                        self._asked.discard((aid, tid))
                        rep.forced += 1
                if self._drop is not None and self._drop(i, packet):
                    rep.dropped += 1
                    rep.lost.append((aid, ts))
                    continue
                if self.rate:
                    delay = self._started + i / self.rate - time.perf_counter()
                    if delay > 0:
                        time.sleep(delay)
                topic = data_topic(aid)
                info = client.publish(topic, packet, qos)
                if info.rc not in (0, _paho.MQTT_ERR_NO_CONN) or (info.rc and not qos):
                    raise MqttError("publish failed: %s" % _paho.error_string(info.rc))
                rep.published += 1
                rep.kinds[kind] += 1
                rep.wire_bytes += len(packet)
                rep.mqtt_bytes += publish_size(topic, len(packet), qos)

    def close(self, rows: Sequence[Row] = ()) -> SendReport:
        """Waits until the broker has every message, disconnects, and sizes `rows` as JSON messages."""
        with self._acked_cond:
            done = self._acked_cond.wait_for(lambda: self._acked >= self.report.published, FLUSH_TIMEOUT)
        if done and self.qos == 0 and self.report.published and self._subscribed:
            # At QoS 0 "acknowledged" only means written to the socket. Disconnecting then loses
            # what the broker has not read yet once a refresh request meets the closed socket (the
            # reset discards its unread input), so first make sure it has read everything.
            try:
                self._link.sync()
            except MqttError:
                self._link.close()
                raise
        if self._started is not None:
            self.report.seconds = time.perf_counter() - self._started
        self._take_requests()
        self._link.close()
        self._comp.close()
        if not done:
            raise MqttError("broker %s took only %d of %d messages" % (self._link.where(), self._acked,
                                                                      self.report.published))
        for aid, shape, ts, vals in rows:
            fact = shape.fact(ts, vals)
            n = len(json.dumps(dataclasses.asdict(fact), separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
            self.report.json_bytes += n
            self.report.json_mqtt_bytes += _publish_size(data_topic(aid), n, self.qos)
        return self.report


def send_csv(path: str, host: str, port: int, **options) -> SendReport:
    """Replays a CSV of readings (as `dicore.replay` reads it) onto the broker."""
    rows = load_facts(path)
    sender = MqttSender(host, port, **options)
    try:
        sender.connect(sorted({r[0] for r in rows}))
        sender.publish_rows(rows)
    except BaseException:
        sender._link.close()
        raise
    return sender.close(rows)


@dataclasses.dataclass
class ReceiveReport:
    """What a receiver saw. ``refused`` facts were not written; ``repaired`` counts the templates
    refused and then decoded again, ``repair_lag`` the most facts of one template refused in a row."""
    messages: int = 0
    other_shards: int = 0
    ignored: int = 0
    repeats: int = 0
    facts: int = 0
    kinds: Counter = dataclasses.field(default_factory=Counter)
    refused: int = 0
    stale: int = 0
    unknown: int = 0
    requests: int = 0
    repaired: int = 0
    repair_lag: int = 0
    bytes: int = 0
    seconds: float = 0.0
    shard: Tuple[int, int] = (0, 1)

    def lines(self) -> List[str]:
        return [
            "messages:         %d (other shards %d, not a source topic %d, repeats dropped %d)" % (
                self.messages, self.other_shards, self.ignored, self.repeats),
            "facts:            %d (%s)" % (self.facts, ", ".join("%s %d" % (k, self.kinds[k]) for k in (
                "full", "heartbeat", "differential"))),
            "refused:          %d (stale %d, unknown template or bad packet %d)" % (
                self.refused, self.stale, self.unknown),
            "repaired:         %d (refresh requests %d, at most %d facts refused in a row)" % (
                self.repaired, self.requests, self.repair_lag),
            "bytes received:   %d (%.1f per fact)" % (self.bytes, self.bytes / max(self.facts, 1)),
            "facts per second: %.0f (first message to last fact)" % (
                self.facts / self.seconds if self.seconds else 0.0),
        ]


class _Sink:
    """Where the facts go: JSON lines, an SQLite table, or nowhere."""

    def __init__(self, out: Optional[str], sqlite: Optional[str]) -> None:
        self._file = open(out, "a", encoding="utf-8") if out else None
        self._db = None
        if sqlite:
            self._db = sqlite3.connect(sqlite)
            self._db.execute("CREATE TABLE IF NOT EXISTS facts (source INTEGER NOT NULL, time INTEGER NOT NULL, "
                             "tid INTEGER NOT NULL, kind TEXT NOT NULL, members TEXT NOT NULL)")
        self._rows: List[tuple] = []

    def add(self, fact: dict) -> None:
        if self._file is not None:
            self._file.write(json.dumps(fact, separators=(",", ":"), ensure_ascii=False) + "\n")
        if self._db is not None:
            meta = fact["__packet_meta__"]
            members = {k: v for k, v in fact.items() if k != "__packet_meta__"}
            self._rows.append((meta["source_aid"], meta["timestamp_raw"], meta["tid"],
                               KINDS.get(meta["base_cmd"], "other"),
                               json.dumps(members, separators=(",", ":"), ensure_ascii=False)))

    def flush(self) -> None:
        if self._file is not None:
            self._file.flush()
        if self._db is not None and self._rows:
            with self._db:
                self._db.executemany("INSERT INTO facts VALUES (?,?,?,?,?)", self._rows)
            self._rows = []

    def close(self) -> None:
        self.flush()
        if self._file is not None:
            self._file.close()
        if self._db is not None:
            self._db.close()


class MqttReceiver:
    """Receives packets from ``dicore/+``, decodes those of its shard and writes the facts.

    Shard I/N takes the sources whose id modulo N is I (every receiver gets every message and
    skips the others). Each receiver has its own context; with a registry root shared between
    receivers, a source can move to another receiver, which loads its templates from there.
    """

    def __init__(self, host: str, port: int, *, out: Optional[str] = None, sqlite: Optional[str] = None,
                 shard: Tuple[int, int] = (0, 1), registry_root: Optional[str] = None, qos: int = 1,
                 fact_check: bool = True, client_id: str = "",
                 on_fact: Optional[Callable[[dict], None]] = None) -> None:
        if qos not in (0, 1):
            raise ValueError("qos must be 0 or 1, not %r" % qos)
        self.qos = qos
        self.shard = shard
        self.receiver = Receiver(next(_contexts), registry_root, fact_check=fact_check)
        self.report = ReceiveReport(shard=shard)
        self._link = _Link(host, port, client_id)
        self._link.client.on_message = self._on_message
        self._queue: "queue.Queue[Tuple[str, bytes]]" = queue.Queue()
        self._stop = threading.Event()
        self._count: Optional[int] = None
        self._outputs = (out, sqlite)
        self._sink: Optional[_Sink] = None
        self._on_fact = on_fact
        # Per source: the newest timestamp and the templates seen at it (see the module text).
        self._newest: Dict[int, Tuple[int, Set[int]]] = {}
        self._open: Dict[Tuple[int, int], int] = {}  # (source, template) refused, and facts refused since
        self._first: Optional[float] = None
        self._last: Optional[float] = None

    def _on_message(self, client, userdata, msg) -> None:
        self._queue.put((msg.topic, msg.payload))

    def start(self) -> "MqttReceiver":
        """Connects and subscribes; returns once the broker has confirmed the subscription.
        The output is opened first, so a bad path fails before anything is received."""
        self._sink = _Sink(*self._outputs)
        try:
            self._link.connect([(TOPIC_PREFIX + "+", self.qos)])
        except MqttError:
            self._sink.close()
            raise
        return self

    def stop(self) -> None:
        """Ends `serve` (safe from a signal handler or another thread)."""
        self._stop.set()

    def stop_after(self, count: int) -> None:
        """Ends `serve` once `count` messages have been received in all."""
        self._count = count
        self._queue.put(("", b""))  # wakes the loop to look at the count

    def serve(self, count: Optional[int] = None, idle: Optional[float] = None) -> ReceiveReport:
        """Receives until `stop`, `count` messages (all topics of ``dicore/+``, other shards
        included), or `idle` seconds without a message; then disconnects, decodes what has
        already arrived (the broker counts it delivered), and returns the report."""
        if count is not None:
            self._count = count
        heard = time.monotonic()
        try:
            while not self._stop.is_set():
                if self._count is not None and self.report.messages >= self._count:
                    break
                try:
                    first = self._queue.get(timeout=0.2)
                except queue.Empty:
                    if idle is not None and time.monotonic() - heard >= idle:
                        break
                    continue
                heard = time.monotonic()
                self._handle(self._burst(first))
        finally:
            self._link.close()
            while True:
                rest = self._burst(None)
                if not rest:
                    break
                self._handle(rest)
            self._sink.close()
            if self._first is not None:
                self.report.seconds = self._last - self._first
        return self.report

    def _burst(self, first: Optional[Tuple[str, bytes]]) -> List[Tuple[str, bytes]]:
        burst = [] if first is None else [first]
        get = self._queue.get_nowait
        while len(burst) < BURST:
            try:
                burst.append(get())
            except queue.Empty:
                break
        return [m for m in burst if m[0]]

    def _decode(self, packets: List[bytes]) -> list:
        """The fact dict of each packet, or the DicoreError that refused it (a StaleFact for a
        fact whose check did not match): the batch receiver road, one library call per burst."""
        return self.receiver.receive_many(packets)

    def _handle(self, burst: List[Tuple[str, bytes]]) -> None:
        if not burst:
            return
        rep = self.report
        if self._first is None:
            self._first = time.perf_counter()
        mine, index, n = self.shard[0], len(TOPIC_PREFIX), self.shard[1]
        packets: List[bytes] = []
        heads: List[Optional[PacketHeader]] = []
        for topic, payload in burst:
            rep.messages += 1
            digits = topic[index:]
            if not digits.isdigit() or int(digits) > U32_MAX:
                rep.ignored += 1
                continue
            if int(digits) % n != mine:
                rep.other_shards += 1
                continue
            rep.bytes += len(payload)
            try:
                h: Optional[PacketHeader] = parse_header(payload)
            except DicoreError:
                h = None  # too short: the receiver's road refuses it with its own answer
            if h is not None and h.crc16_ok and self._repeat(h):
                rep.repeats += 1
                continue
            packets.append(payload)
            heads.append(h)
        results = self._decode(packets) if packets else []
        for h, result in zip(heads, results):
            if isinstance(result, dict):
                rep.facts += 1
                rep.kinds[KINDS.get(result["__packet_meta__"]["base_cmd"], "other")] += 1
                self._sink.add(result)
                if self._on_fact is not None:
                    self._on_fact(result)
                if self._open and (h.source_aid, h.tid) in self._open:
                    lag = self._open.pop((h.source_aid, h.tid))
                    rep.repaired += 1
                    rep.repair_lag = max(rep.repair_lag, lag)
                continue
            rep.refused += 1
            if isinstance(result, StaleFact):
                rep.stale += 1
            else:
                rep.unknown += 1
            if h is not None and h.crc16_ok:
                key = (h.source_aid, h.tid)
                self._open[key] = self._open.get(key, 0) + 1
                rep.requests += 1
                self._link.client.publish(refresh_topic(h.source_aid), b"%d" % h.tid, 1)
        self._sink.flush()
        self._last = time.perf_counter()

    def _repeat(self, h: PacketHeader) -> bool:
        """Whether a packet is older than its source's newest, or repeats a template at that time;
        records it otherwise."""
        newest = self._newest.get(h.source_aid)
        if newest is None or h.timestamp_raw > newest[0]:
            self._newest[h.source_aid] = (h.timestamp_raw, {h.tid})
            return False
        if h.timestamp_raw < newest[0] or h.tid in newest[1]:
            return True
        newest[1].add(h.tid)
        return False

