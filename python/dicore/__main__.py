"""Command line: python3 -m dicore {inspect,replay,version} ..."""
import argparse
import sys



def _cmd_version(args):
    from . import abi_info, version
    print(version())
    print(abi_info)
    return 0


def _cmd_inspect(args):
    from .errors import DicoreError
    from .packet import inspect, packet_from_text
    text = args.packet if args.packet != "-" else sys.stdin.read()
    try:
        info = inspect(packet_from_text(text))
    except DicoreError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    body = info.pop("body")
    for key, value in info.items():
        print("%-14s %s" % (key + ":", value))
    try:
        shown = body.decode("utf-8") if info["base_cmd"] == 63 else body.hex(" ")
    except UnicodeDecodeError:
        shown = body.hex(" ")
    print("%-14s %s" % ("body:", shown))
    return 0 if info["crc16_ok"] else 2


def _cmd_replay(args):
    from .replay import replay
    report = replay(args.csv, registry_root=args.registry_root, refresh_every=args.refresh_every)
    for line in report.lines():
        print(line)
    if args.plot:
        _plot(report, args.plot)
    return 0 if report.mismatches == 0 else 1


def _plot(report, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed (Debian: python3-matplotlib); no plot drawn", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(10, 4))
    xs = range(len(report.per_fact))
    colours = {"full": "tab:red", "heartbeat": "tab:green", "differential": "tab:blue"}
    for kind, colour in colours.items():
        pts = [(i, n) for i, (k, n, _) in zip(xs, report.per_fact) if k == kind]
        if pts:
            ax.scatter([p[0] for p in pts], [p[1] for p in pts], s=3, c=colour, label="%s packet" % kind)
    ax.plot(list(xs), [j for _, _, j in report.per_fact], lw=0.5, c="grey", label="compact JSON")
    ax.set_xlabel("fact")
    ax.set_ylabel("bytes")
    ax.set_yscale("log")
    ax.legend(loc="upper right", markerscale=4)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print("plot written to %s" % path)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m dicore", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("version", help="library version and interface tag").set_defaults(fn=_cmd_version)
    pi = sub.add_parser("inspect", help="header fields, kind, body and checksums of a packet")
    pi.add_argument("packet", help="the packet as hex or standard base64 ('-' reads stdin)")
    pi.set_defaults(fn=_cmd_inspect)
    pr = sub.add_parser("replay", help="sender-to-receiver replay of a CSV of readings")
    pr.add_argument("csv")
    pr.add_argument("--registry-root", default=None, help="persist templates under this directory")
    pr.add_argument("--refresh-every", type=int, default=None, help="force a full packet per source every N facts")
    pr.add_argument("--plot", default=None, metavar="OUT.png", help="draw bytes per fact by packet kind")
    pr.set_defaults(fn=_cmd_replay)
    args = p.parse_args(argv)
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
