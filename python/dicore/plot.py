"""The replay's picture: bytes per fact over time by packet kind, the facts
that did not come back, and how many packets of each kind have each size."""
from __future__ import annotations

import os
from collections import Counter
from datetime import datetime, timezone
from typing import Any, Dict, Tuple

__all__ = ["load_pyplot", "plot_report", "KIND_COLOURS", "STATUS_MARKS"]

KIND_COLOURS = {"full": "tab:red", "heartbeat": "tab:green", "differential": "tab:blue", "other": "tab:grey"}
# How each outcome other than "exact" is marked on the time line: (marker,
# colour, label). An outcome missing here still gets a mark of its own.
STATUS_MARKS: Dict[str, Tuple[str, str, str]] = {
    "lost": ("|", "black", "packet dropped"),
    "stale": ("x", "tab:red", "refused by the fact check"),
    "refused": ("x", "tab:orange", "refused (template unknown)"),
    "wrong": ("v", "tab:purple", "rebuilt with stale values"),
}


def load_pyplot() -> Any:
    """matplotlib.pyplot on a file-only backend; ImportError when matplotlib is missing."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def image_format(path: str) -> str:
    """The format the file name asks for (png, svg, pdf, ...), png when it names none."""
    ext = os.path.splitext(path)[1][1:].lower()
    if ext:
        from matplotlib.backend_bases import FigureCanvasBase
        if ext in FigureCanvasBase.get_supported_filetypes():
            return ext
    return "png"


def plot_report(report: Any, path: str, title: str) -> None:
    """Draws `report` (a replay Report) into exactly `path`."""
    plt = load_pyplot()
    import matplotlib.dates as mdates
    import matplotlib.ticker as mticker

    times = [datetime.fromtimestamp(ms / 1000.0, tz=timezone.utc) for ms in report.per_fact_ms]
    sizes = [n for _, n, _ in report.per_fact]
    kinds = [k for k, _, _ in report.per_fact]
    counts = Counter(kinds)
    fig, (ax, hist) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [3, 1]}, sharey=True)

    n = max(report.facts, 1)
    ax.plot(times, [j for _, _, j in report.per_fact], lw=0.6, c="grey", alpha=0.7,
            label="compact JSON (mean %.0f B)" % (report.json_bytes / n))
    order = [k for k in KIND_COLOURS if k in counts] + sorted(k for k in counts if k not in KIND_COLOURS)
    for kind in order:
        xs = [t for t, k in zip(times, kinds) if k == kind]
        ys = [s for s, k in zip(sizes, kinds) if k == kind]
        full = kind == "full"
        # Full packets are rare and matter most: large outlined markers on top.
        ax.scatter(xs, ys, s=(40 if len(xs) < 50 else 14) if full else 3, marker="D" if full else "o",
                   c=KIND_COLOURS.get(kind, "tab:grey"),
                   edgecolors="black" if full else "none", linewidths=0.6, zorder=4 if full else 2,
                   label="%s packet (%d)" % (kind, counts[kind]))
    # Facts that did not come back exact: marks along the bottom of the time line.
    statuses = [s for s in dict.fromkeys(report.per_fact_status) if s != "exact"]
    floor = min(sizes) * 0.72 if sizes else 1
    extra = iter(["s", "*", "P", "h"])
    for depth, status in enumerate(statuses):
        marker, colour, label = STATUS_MARKS.get(status, (next(extra, "."), "tab:brown", status))
        xs = [t for t, s in zip(times, report.per_fact_status) if s == status]
        ax.scatter(xs, [floor * (0.9 ** depth)] * len(xs), marker=marker, s=25, c=colour, linewidths=0.8, zorder=5,
                   label="%s (%d)" % (label, len(xs)))
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(mticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.yaxis.set_major_formatter(mticker.ScalarFormatter())
    ax.yaxis.set_minor_formatter(mticker.NullFormatter())
    ax.set_ylabel("bytes per fact (log scale)")
    ax.set_xlabel("fact time (UTC)")
    loc = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(loc)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(loc))
    ax.grid(True, which="major", lw=0.3, alpha=0.5)
    ax.legend(loc="center right", fontsize=7, markerscale=1.5, framealpha=0.9)
    ax.set_title("%s: %d facts, %.1f B per fact on the wire, %.1f as compact JSON (%.1fx)" % (
        os.path.basename(title), report.facts, report.wire_bytes / n, report.json_bytes / n,
        report.json_bytes / max(report.wire_bytes, 1)), fontsize=9)

    # How many packets of each kind have each size: horizontal bars per byte count.
    for kind in order:
        per_size = Counter(s for s, k in zip(sizes, kinds) if k == kind)
        ys = sorted(per_size)
        hist.barh(ys, [per_size[y] for y in ys], height=[max(0.6, y * 0.04) for y in ys],
                  color=KIND_COLOURS.get(kind, "tab:grey"), alpha=0.75, label=kind)
    hist.set_xscale("log")
    hist.set_xlim(left=0.5)  # a size seen once still shows a bar
    hist.set_xlabel("packets per size (log scale)")
    hist.grid(True, axis="x", lw=0.3, alpha=0.5)
    hist.set_title("packets per size, by kind", fontsize=9)
    lo = min(floor * (0.9 ** len(statuses)), min(sizes, default=1)) * 0.9
    ax.set_ylim(lo, max([j for _, _, j in report.per_fact] + sizes + [1]) * 1.3)

    fig.tight_layout()
    fig.savefig(path, dpi=120, format=image_format(path))
    plt.close(fig)
