"""Command line of the dicore package.

    python3 -m dicore version
    python3 -m dicore inspect PACKET          (hex or base64; "-" reads stdin)
    python3 -m dicore replay FILE.csv [--plot out.png] [--drop RATE] [--refresh-every N]
    python3 -m dicore send FILE.csv --broker HOST:PORT [--rate N] [--refresh-every N] [--drop RATE --seed S]
    python3 -m dicore receive --broker HOST:PORT [--out F | --sqlite F] [--shard I/N] [--registry-root DIR]
"""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional


def _cmd_version(args: argparse.Namespace) -> int:
    from . import abi_info, version
    print(version())
    print(abi_info)
    return 0


def _cmd_inspect(args: argparse.Namespace) -> int:
    from .errors import DicoreError
    from .packet import inspect, packet_from_text
    text = sys.stdin.read() if args.packet == "-" else args.packet
    try:
        info = inspect(packet_from_text(text, args.form))
    except DicoreError as e:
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


def _cmd_replay(args: argparse.Namespace) -> int:
    from .replay import replay
    try:
        report = replay(args.csv, registry_root=args.registry_root, refresh_every=args.refresh_every,
                        drop_rate=args.drop, seed=args.seed)
    except (OSError, ValueError, KeyError) as e:  # unreadable file, a value that is not a number
        print("error: %s: %s" % (args.csv, e), file=sys.stderr)
        return 1
    for line in report.lines():
        print(line)
    if args.plot and report.per_fact:
        _plot(report, args.plot, args.csv)
    return 0 if report.mismatches == 0 else 1


def _plot(report, path: str, title: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        print("matplotlib is not installed (Debian: python3-matplotlib); no plot drawn", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(10, 4.5))
    colours = {"full": "tab:red", "differential": "tab:blue", "heartbeat": "tab:green"}
    counts = {k: 0 for k in colours}
    for kind, _, _ in report.per_fact:
        counts[kind] = counts.get(kind, 0) + 1
    ax.plot(range(len(report.per_fact)), [j for _, _, j in report.per_fact], lw=0.8, c="grey",
            label="compact JSON (mean %.0f B)" % (report.json_bytes / max(report.facts, 1)))
    for kind, colour in colours.items():
        pts = [(i, n) for i, (k, n, _) in enumerate(report.per_fact) if k == kind]
        if pts:
            ax.scatter([p[0] for p in pts], [p[1] for p in pts], s=6 if kind == "full" else 2, c=colour,
                       label="%s packet (%d)" % (kind, counts[kind]), zorder=3 if kind == "full" else 2)
    ax.set_xlabel("fact")
    ax.set_ylabel("bytes per fact (log scale)")
    ax.set_yscale("log")
    ticks = [t for t in (12, 16, 20, 25, 30, 40, 50, 70, 100, 150, 200, 300, 500, 1000, 2000)
             if min(n for _, n, _ in report.per_fact) * 0.8 <= t <= max(j for _, _, j in report.per_fact) * 1.3]
    ax.set_yticks(ticks)
    ax.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_title("%s: %d facts, %.1f bytes per fact on the wire, %.1f as compact JSON (%.1fx)" % (
        title.rsplit("/", 1)[-1], report.facts, report.wire_bytes / max(report.facts, 1),
        report.json_bytes / max(report.facts, 1), report.json_bytes / max(report.wire_bytes, 1)), fontsize=10)
    ax.grid(True, which="both", axis="y", lw=0.3, alpha=0.5)
    ax.legend(loc="center right", markerscale=3, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print("plot written to %s" % path)


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m dicore", description="Sensor facts to wire packets and back.")
    sub = p.add_subparsers(dest="command", required=True)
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
    pr.add_argument("--refresh-every", type=int, default=None, metavar="N",
                    help="force a full packet per source every N facts")
    pr.add_argument("--drop", type=float, default=0.0, metavar="RATE", help="drop this share of packets at random")
    pr.add_argument("--seed", type=int, default=1, help="seed of the random drops")
    pr.add_argument("--plot", default=None, metavar="OUT.png", help="draw bytes per fact by packet kind")
    pr.set_defaults(fn=_cmd_replay)
    from ._mqtt_cli import add_commands
    add_commands(sub)
    args = p.parse_args(argv)
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
