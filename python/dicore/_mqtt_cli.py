"""The send and receive commands of ``python3 -m dicore`` (packets over an MQTT broker)."""
from __future__ import annotations

import argparse
import signal
import sqlite3
import sys


def _broker(text: str):
    from .mqtt import parse_broker
    try:
        return parse_broker(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _shard(text: str):
    from .mqtt import parse_shard
    try:
        return parse_shard(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _rate(text: str) -> float:
    v = float(text)
    if not v >= 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %s" % text)
    return v


def _drop(text: str) -> float:
    v = float(text)
    if not 0 <= v <= 1:
        raise argparse.ArgumentTypeError("must be 0 to 1, not %s" % text)
    return v


def _seconds(text: str) -> float:
    v = float(text)
    if not v > 0:
        raise argparse.ArgumentTypeError("must be more than 0, not %s" % text)
    return v


def _positive(text: str) -> int:
    v = int(text)
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %s" % text)
    return v


def _fail(e: BaseException) -> int:
    print("error: %s" % e, file=sys.stderr)
    return 1


def _cmd_send(args: argparse.Namespace) -> int:
    try:
        from .mqtt import send_csv
    except ImportError as e:
        return _fail(e)
    from .errors import DicoreError
    try:
        report = send_csv(args.csv, *args.broker, rate=args.rate, refresh_every=args.refresh_every, drop=args.drop,
                          seed=args.seed, qos=args.qos, registry_root=args.registry_root,
                          fact_check=not args.no_fact_check)
    except (OSError, KeyError) as e:  # unreadable file, a missing column
        return _fail("%s: %s" % (args.csv, e))
    except (DicoreError, ValueError) as e:  # the broker, or a value that is not a number
        return _fail(e)
    for line in report.lines():
        print(line)
    return 0


def _cmd_receive(args: argparse.Namespace) -> int:
    try:
        from .mqtt import MqttReceiver
    except ImportError as e:
        return _fail(e)
    from .errors import DicoreError
    try:
        receiver = MqttReceiver(*args.broker, out=args.out, sqlite=args.sqlite, shard=args.shard,
                                registry_root=args.registry_root, qos=args.qos,
                                fact_check=not args.no_fact_check)
        receiver.start()
    except (OSError, DicoreError, ValueError, sqlite3.Error) as e:  # the broker, or an output that cannot open
        return _fail(e)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: receiver.stop())
    print("listening on dicore/+ at %s:%d, shard %d/%d" % (args.broker + args.shard), flush=True)
    report = receiver.serve(count=args.count, idle=args.idle)
    for line in report.lines():
        print(line)
    return 0


def add_commands(sub) -> None:
    ps = sub.add_parser("send", help="publish a CSV of readings as packets on an MQTT broker",
                        description="Publishes one packet per row on dicore/<aid> and sends the next fact of a "
                                    "template full when a refresh request for it arrives on dicore/<aid>/refresh.")
    ps.add_argument("csv")
    ps.add_argument("--broker", type=_broker, required=True, metavar="HOST:PORT", help="the MQTT broker")
    ps.add_argument("--rate", type=_rate, default=0.0, metavar="N", help="facts per second (0: as fast as possible)")
    ps.add_argument("--refresh-every", type=_positive, default=None, metavar="N",
                    help="force a full packet per source and template every N facts")
    ps.add_argument("--drop", type=_drop, default=0.0, metavar="RATE",
                    help="lose this share of messages before publishing (tests and demonstrations)")
    ps.add_argument("--seed", type=int, default=1, help="seed of the drops")
    ps.add_argument("--qos", type=int, choices=(0, 1), default=1, help="1: at least once (default), 0: at most once")
    ps.add_argument("--registry-root", default=None, metavar="DIR",
                    help="persist the sender's templates under this directory")
    ps.add_argument("--no-fact-check", action="store_true", help="leave the fact check out of the packets")
    ps.set_defaults(fn=_cmd_send)

    pr = sub.add_parser("receive", help="decode packets from an MQTT broker and ask for refreshes",
                        description="Stops on SIGINT or SIGTERM, after --count messages or --idle seconds "
                                    "without one, then prints a summary.")
    pr.add_argument("--broker", type=_broker, required=True, metavar="HOST:PORT", help="the MQTT broker")
    out = pr.add_mutually_exclusive_group()
    out.add_argument("--out", default=None, metavar="FACTS.jsonl", help="append each fact as one JSON line")
    out.add_argument("--sqlite", default=None, metavar="FACTS.db", help="add each fact as one row of table facts")
    pr.add_argument("--shard", type=_shard, default=(0, 1), metavar="I/N",
                    help="take only the sources whose id modulo N is I")
    pr.add_argument("--registry-root", default=None, metavar="DIR", help="keep the templates under this directory")
    pr.add_argument("--count", type=_positive, default=None, metavar="N",
                    help="stop after N messages (all sources, other shards included)")
    pr.add_argument("--idle", type=_seconds, default=None, metavar="SECONDS",
                    help="stop after this long without a message")
    pr.add_argument("--qos", type=int, choices=(0, 1), default=1, help="1: at least once (default), 0: at most once")
    pr.add_argument("--no-fact-check", action="store_true", help="decode packets sent without the fact check")
    pr.set_defaults(fn=_cmd_receive)
