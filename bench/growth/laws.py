"""Growth laws: fits a series of (size, cost) points to the law it is
expected to follow, prints the series as a table and draws it as a PNG.

A series is measured at sizes that grow by a constant factor (8, 16 … 256
nodes; 10^3 … 10^6 rows), so the fits are least squares in the logarithm
of the size:

  power      cost ~ a * size^b     b, the exponent, from log(cost) on log(size)
  log        cost ~ a + b * log2(size)   b, the slope per doubling of the size

Expected laws and what holds them (the exponent b of the power fit, and for
"log" also the fit in log2):
  constant     b within +-0.15: the cost does not grow with the size
  log          b below 0.5 and the log fit's slope at most LOG_SLOPE_LIMIT
               of the cost at the smallest size per doubling: the cost grows
               as the logarithm of the size, not as a power of it
  linear       b within 1 +- 0.2
  at most linear   b below 1.2
  levels off   the power fit over the last half of the sizes has b below 0.3:
               the cost may grow at first and stops growing

Each part of scripts/bench-growth builds its tables from these, so a row
that grows faster than its law says is named the same way everywhere.
"""
import json
import math
import os
import shutil
import subprocess
import sys

LAWS = ("constant", "log", "linear", "at most linear", "levels off")
LOG_SLOPE_LIMIT = 0.5


def _least_squares(xs, ys):
    n = len(xs)
    mx = sum(xs) / n
    my = sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return 0.0, my
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    return b, my - b * mx


def fit_power(sizes, costs):
    """The exponent b of cost ~ a * size^b (costs must be positive)."""
    pts = [(math.log(s), math.log(c)) for s, c in zip(sizes, costs) if s > 0 and c > 0]
    if len(pts) < 2:
        return float("nan")
    b, _ = _least_squares([p[0] for p in pts], [p[1] for p in pts])
    return b


def fit_log(sizes, costs):
    """The slope b of cost ~ a + b * log2(size): the cost added per doubling."""
    pts = [(math.log2(s), c) for s, c in zip(sizes, costs) if s > 0]
    if len(pts) < 2:
        return float("nan")
    b, _ = _least_squares([p[0] for p in pts], [p[1] for p in pts])
    return b


def judge(law, sizes, costs):
    """(holds, fitted) for the expected law: fitted is the text to print."""
    if law not in LAWS:
        raise ValueError(f"unknown law {law!r}; one of {LAWS}")
    b = fit_power(sizes, costs)
    if math.isnan(b):
        return False, "too few points"
    fitted = f"size^{b:.2f}"
    if law == "constant":
        return abs(b) <= 0.15, fitted
    if law == "linear":
        return abs(b - 1) <= 0.2, fitted
    if law == "at most linear":
        return b < 1.2, fitted
    if law == "log":
        slope = fit_log(sizes, costs)
        base = costs[0] if costs and costs[0] else 1
        fitted += f", {slope:+.3g} a doubling"
        return b < 0.5 and slope <= LOG_SLOPE_LIMIT * abs(base), fitted
    half = len(sizes) // 2
    tail = fit_power(sizes[half:], costs[half:]) if len(sizes) - half >= 2 else b
    fitted += f" (last half size^{tail:.2f})"
    return tail < 0.3, fitted


class Series:
    """One row of a table: a measured cost at each size and its law."""

    def __init__(self, name, unit, law, sizes, costs):
        self.name, self.unit, self.law = name, unit, law
        self.sizes, self.costs = list(sizes), list(costs)
        self.holds, self.fitted = judge(law, self.sizes, self.costs)


def _fmt(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if isinstance(v, float):
        return f"{v:.3g}" if abs(v) < 1000 else f"{v:,.0f}"
    return f"{v:,}" if isinstance(v, int) else str(v)


def table_text(title, size_name, series):
    """A Markdown table: one row per series, one column per size."""
    sizes = sorted({s for r in series for s in r.sizes})
    head = [f"{size_name} →"] + [_fmt(s) for s in sizes] + ["fitted", "expected", "holds"]
    lines = [f"### {title}", "", "| " + " | ".join(head) + " |",
             "|" + "---|" * len(head)]
    for r in series:
        by = dict(zip(r.sizes, r.costs))
        cells = [f"{r.name} ({r.unit})"] + [_fmt(by.get(s)) for s in sizes]
        cells += [r.fitted, r.law, "yes" if r.holds else "**no**"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        sys.exit("bench-growth draws its plots with matplotlib: apt-get install python3-matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot(path, title, size_name, series, logy=True):
    """One PNG: each series against the size, the size's axis in log2;
    the cost's axis logarithmic for power laws, linear for log laws."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for r in series:
        pts = [(s, c) for s, c in zip(r.sizes, r.costs) if c is not None and c > 0]
        if not pts:
            continue
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o",
                label=f"{r.name} ({r.unit}): {r.fitted}, expected {r.law}")
    ax.set_xscale("log", base=2 if max(max(r.sizes) for r in series) < 4096 else 10)
    if logy:
        ax.set_yscale("log")
    ax.set_xlabel(size_name)
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def write(out_dir, slug, title, size_name, series, logy=True, extra=None):
    """Prints the table, draws its plot and keeps both (and the figures as
    JSON) in out_dir; returns the table's text."""
    os.makedirs(out_dir, exist_ok=True)
    text = table_text(title, size_name, series)
    if extra:
        text += "\n" + extra.rstrip() + "\n"
    print(text, flush=True)
    with open(os.path.join(out_dir, f"{slug}.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out_dir, f"{slug}.json"), "w") as f:
        json.dump({"title": title, "size": size_name, "series": [
            {"name": r.name, "unit": r.unit, "law": r.law, "sizes": r.sizes,
             "costs": r.costs, "fitted": r.fitted, "holds": r.holds} for r in series]}, f, indent=1)
    plot(os.path.join(out_dir, f"{slug}.png"), title, size_name, series, logy=logy)
    return text


def machine_load():
    """The load averages and the processors this process may use."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    cpus = subprocess.run(["taskset", "-pc", str(os.getpid())], capture_output=True,
                          text=True).stdout.strip().split(": ")[-1]
    return f"load {load}, processors {cpus} of {os.cpu_count()}"
