"""Command line of the dicore package.

    python3 -m dicore version
    python3 -m dicore inspect PACKET          (hex or base64; "-" reads stdin)
    python3 -m dicore replay FILE.csv [--plot out.png] [--drop RATE] [--refresh-every N]
                                      [--no-fact-check] [--feedback]
    python3 -m dicore send FILE.csv --broker HOST:PORT [--rate N] [--refresh-every N] [--drop RATE --seed S]
    python3 -m dicore receive --broker HOST:PORT [--out F | --sqlite F] [--shard I/N] [--registry-root DIR]
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import List, NoReturn, Optional


def _cmd_version(args: argparse.Namespace) -> int:
    from . import abi_info, version
    print(version())
    print(abi_info)
    return 0


def _cmd_inspect(args: argparse.Namespace) -> int:
    from .errors import DicoreError
    from .packet import inspect, packet_from_text
    try:
        text = sys.stdin.read() if args.packet == "-" else args.packet
        info = inspect(packet_from_text(text, args.form))
    except (DicoreError, ValueError) as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    h = info.header
    rows = [("kind", info.kind), ("cmd", h.cmd), ("base_cmd", h.base_cmd), ("secure", h.secure),
            ("route_count", h.route_count), ("source_aid", h.source_aid), ("tid", h.tid),
            ("timestamp_raw", h.timestamp_raw), ("body_length", len(info.body)),
            ("crc8_ok", info.crc8_ok), ("crc16_ok", info.crc16_ok)]
    for key, value in rows:
        print("%-14s %s" % (key + ":", value))
    body = info.body
    shown = body.hex(" ")
    if h.base_cmd == 63:  # a full packet carries the fact text itself
        try:
            shown = body.decode("utf-8")
        except UnicodeDecodeError:
            pass
    print("%-14s %s" % ("body:", shown if body else "(empty)"))
    return 0 if info.checks_hold else 2


def _fail(message: str) -> int:
    print("error: %s" % message, file=sys.stderr)
    return 1


def _check_registry_root(root: str) -> Optional[str]:
    """An error text when templates cannot be kept under root, else None (root then exists)."""
    if os.path.exists(root) and not os.path.isdir(root):
        return "--registry-root %s: not a directory" % root
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as e:
        return "--registry-root %s: cannot create it: %s" % (root, e.strerror or e)
    if not os.access(root, os.W_OK | os.X_OK):
        return "--registry-root %s: not writable" % root
    return None


def _check_plot(path: str) -> Optional[str]:
    """An error text when the plot could not be written, checked before the replay."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "--plot %s: directory %s does not exist" % (path, folder)
    if os.path.isdir(path):
        return "--plot %s: is a directory" % path
    if not os.access(folder, os.W_OK | os.X_OK):
        return "--plot %s: directory %s is not writable" % (path, folder)
    try:
        from .plot import load_pyplot
        load_pyplot()
    except ImportError:
        return "--plot needs matplotlib (Debian: python3-matplotlib)"
    return None


def _cmd_replay(args: argparse.Namespace) -> int:
    from .errors import DicoreError
    from .replay import replay
    # Every argument is checked before the replay starts, so a mistake costs no
    # waiting; the registry root last, as its check may create it.
    problem = args.plot is not None and _check_plot(args.plot)
    problem = problem or (args.registry_root is not None and _check_registry_root(args.registry_root))
    if problem:
        return _fail(problem)
    try:
        report = replay(args.csv, registry_root=args.registry_root, refresh_every=args.refresh_every,
                        drop_rate=args.drop, seed=args.seed, fact_check=args.fact_check, feedback=args.feedback)
    except OSError as e:
        return _fail("%s: %s" % (args.csv, e.strerror or e))
    except (ValueError, DicoreError, UnicodeDecodeError) as e:  # a cell that is not a time or a number
        return _fail("%s: %s" % (args.csv, e))
    for line in report.lines():
        print(line)
    if args.plot:
        from .plot import plot_report
        try:
            plot_report(report, args.plot, args.csv)
        except (OSError, ValueError) as e:
            return _fail("--plot %s: %s" % (args.plot, e))
        print("plot written to %s" % args.plot)
    return 0 if report.mismatches == 0 else 1


def _rate(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text) from None
    if not 0.0 <= v <= 1.0:
        raise argparse.ArgumentTypeError("%r is not a share from 0 to 1" % text)
    return v


def _positive(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("%r is not 1 or more" % text)
    return v


class _Parser(argparse.ArgumentParser):
    """Argument errors as one line (the usage stays behind --help)."""

    def error(self, message: str) -> "NoReturn":  # type: ignore[override]
        self.exit(2, "error: %s: %s\n" % (self.prog, message))


def main(argv: Optional[List[str]] = None) -> int:
    p = _Parser(prog="python3 -m dicore", description="Sensor facts to wire packets and back.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    sub.add_parser("version", help="library version and interface tag").set_defaults(fn=_cmd_version)
    pi = sub.add_parser("inspect", help="header fields, kind, body and checksums of a packet",
                        description="Exit status: 0 both checks hold, 2 a check fails, 1 unreadable packet.")
    pi.add_argument("packet", help="the packet as hex or standard base64 ('-' reads stdin)")
    form = pi.add_mutually_exclusive_group()
    form.add_argument("--hex", dest="form", action="store_const", const="hex", help="the packet is hex")
    form.add_argument("--base64", dest="form", action="store_const", const="base64", help="the packet is base64")
    pi.set_defaults(fn=_cmd_inspect, form="auto")
    pr = sub.add_parser("replay", help="sender-to-receiver replay of a CSV of readings",
                        description="Exit status: 0 when every delivered fact came back exact.")
    pr.add_argument("csv")
    pr.add_argument("--registry-root", default=None, help="persist templates under this directory")
    pr.add_argument("--refresh-every", type=_positive, default=None, metavar="N",
                    help="force a full packet per source every N facts")
    pr.add_argument("--drop", type=_rate, default=0.0, metavar="RATE",
                    help="drop this share of packets at random (0 to 1)")
    pr.add_argument("--seed", type=int, default=1, help="seed of the random drops")
    pr.add_argument("--no-fact-check", dest="fact_check", action="store_false",
                    help="send and receive without the fact check (stale facts are then delivered wrong)")
    pr.add_argument("--feedback", action="store_true",
                    help="refused facts ask the sender for a full packet, arriving one fact later")
    pr.add_argument("--plot", default=None, metavar="OUT.png",
                    help="draw bytes per fact by packet kind into exactly this file (png unless the name "
                         "ends in another format matplotlib writes, e.g. .svg or .pdf)")
    pr.set_defaults(fn=_cmd_replay)
    from ._mqtt_cli import add_commands
    add_commands(sub)
    args = p.parse_args(argv)
    try:
        status = args.fn(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (e.g. "| head -1"): stop quietly, and keep
        # Python's exit-time flush from complaining about the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
