"""How the messenger's costs grow with a user's data, on real history files.

usage: data.py --root ROOT [--out DIR] [--parts P,P...] [--sizes quick|full]
               [--check] [--build-dir DIR] [--no-build]

Builds the benchmark programs it runs in Release (ROOT/build/release, as
scripts/bench does, LUMERK_JOBS jobs), runs each once per size with the
size in LUMERK_GROWTH_SIZE and prints a table per part (bench/growth/laws.py),
each with its PNG plot, in DIR (ROOT/build/growth/data, or
$LUMERK_GROWTH_OUT). The parts:

  history   one conversation of 10^3 to 10^6 messages: the chat's first
            page, a page from its middle, its newest page, an open chat's
            poll with nothing new (each constant), the file's size (linear)
            and the process's memory while reading (constant)
  pending   10 to 1,000 pending contact requests: the buddy list's poll
  roster    10 to 1,000 buddies of two devices each on the simulated
            network: the buddy list with presence, and the DHT reads it made
  backup    the identity backup's export and import at 10^3 to 2*10^4
            messages, the most a backup's 24 MiB hold (the vault under
            bench/private-keyring)
  group     a group message's send to every other member of a group of
            2, 8 and 21 members: its local part (the member list, the own
            message, each member's seal and delivery attempt)
  render    the buddy list's render of 10 to 1,000 buddies in WebKitGTK
            under Xvfb (bench/growth/roster_render.py)
  transcript  a conversation of 100 to 100,000 messages in WebKitGTK
            under Xvfb, its history in pages of 300
            (bench/growth/chat_render.py)

A search of the history is not measured: the messenger has none. --sizes
quick runs the smaller sizes only (10^3 to 10^5 messages, 10 to 100 rows).
With --check it exits 1 when a row breaks its law, but for the rows
named in KNOWN with their cause. Every program runs on the processors this
process may use (run it under taskset); the summary names them and the
machine's load.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import laws  # noqa: E402

PARTS = ("history", "pending", "roster", "backup", "group", "render", "transcript")
PROGRAMS = {"history": "bench_history_growth", "pending": "bench_pending_contact_list",
            "roster": "bench_roster", "backup": "bench_identity_backup", "group": "bench_group_fanout"}
SIZES = {
    "full": {"history": [1_000, 10_000, 100_000, 1_000_000], "pending": [10, 100, 1_000],
             "roster": [10, 100, 1_000], "backup": [1_000, 10_000, 20_000], "group": [2, 8, 21],
             "render": [10, 100, 1_000], "transcript": [100, 1_000, 10_000, 100_000]},
    "quick": {"history": [1_000, 10_000, 100_000], "pending": [10, 100],
              "roster": [10, 100], "backup": [1_000, 10_000], "group": [2, 8, 21],
              "render": [10, 100], "transcript": [100, 1_000]},
}


def build(root, build_dir, programs):
    env = dict(os.environ)
    env.update(ccache_env(root))
    subprocess.run(["cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DLUMERK_BUILD_TESTS=OFF", "-DLUMERK_BUILD_BENCH=ON"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    jobs = os.environ.get("LUMERK_JOBS") or str(len(os.sched_getaffinity(0)))
    targets = [a for p in programs for a in ("--target", p)]
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs] + targets, check=True, env=env)


def ccache_env(root):
    """The compiler cache's variables as scripts/ccache-env sets them."""
    out = subprocess.run(["bash", "-c", f'root="{root}"; . "{root}/scripts/ccache-env"; env -0'],
                         capture_output=True, text=True, check=True).stdout
    return dict(kv.split("=", 1) for kv in out.split("\0") if "=" in kv and kv.startswith("CCACHE_"))


def run_benchmark(root, build_dir, part, size, bench_filter, extra=()):
    """The benchmarks' JSON entries (median of the repetitions) by name."""
    program = os.path.join(build_dir, "bench", PROGRAMS[part])
    with tempfile.TemporaryDirectory(prefix="tarnwick-growth-") as tmp:
        out = os.path.join(tmp, "out.json")
        cmd = [program, f"--benchmark_filter={bench_filter}", f"--benchmark_out={out}",
               "--benchmark_out_format=json", "--benchmark_format=console"] + list(extra)
        if part == "backup":
            cmd = [os.path.join(root, "bench", "private-keyring")] + cmd
        env = dict(os.environ, LUMERK_GROWTH_SIZE=str(size), TMPDIR=tmp)
        # The benchmarks pin their busy threads to all of this process's
        # processors, not to one of them.
        env.setdefault("LUMERK_BENCH_CPU", "all")
        print(f"[{part} {size:,}] {' '.join(cmd[-6:])}", flush=True)
        subprocess.run(cmd, check=True, env=env)
        if not os.path.exists(out) or os.path.getsize(out) == 0:
            sys.exit(f"{PROGRAMS[part]} ran no benchmark matching {bench_filter}")
        with open(out) as f:
            data = json.load(f)
    by_name = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/")[0]
        if b.get("error_occurred"):
            sys.exit(f"{name} at {size}: {b.get('error_message')}")
        by_name[name] = b
    return by_name


def ms(entry):
    """The entry's real time in milliseconds."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


# Rows that grow faster than their law, each with its cause and what would
# mend it: --check names them but does not fail on them.
KNOWN = {
    ("render", "one buddy changed"): "the refresh's own handling of the roster it brings, linear in the buddies "
                                     "and no part of the list's render: at 1,000 buddies about 2 ms (the "
                                     "answer's parse 0.45 ms, the store's freeze 0.65, the list's sort 0.4, "
                                     "the stale-presence merge 0.15); the render builds the same rows at every "
                                     "size (rows built, below)",
    ("render", "nothing changed"): "the same handling of the roster, as for one buddy changed",
}

REPEATED = ("--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")


def history(root, build_dir, sizes):
    names = {"BM_HistoryGrowthFirstPage": "first page", "BM_HistoryGrowthMiddlePage": "middle page",
             "BM_HistoryGrowthNewestPage": "newest page", "BM_HistoryGrowthIdlePoll": "idle poll"}
    costs = {n: [] for n in names}
    file_mib, rss, peak = [], [], []
    for size in sizes:
        got = run_benchmark(root, build_dir, "history", size, "^BM_HistoryGrowth", REPEATED)
        for n in names:
            costs[n].append(ms(got[n]))
        last = got["BM_HistoryGrowthIdlePoll"]
        file_mib.append(last["file_bytes"] / 2**20)
        rss.append(last["rss_mib"])
        peak.append(last["peak_rss_mib"])
    series = [laws.Series(label, "ms", "constant", sizes, costs[n]) for n, label in names.items()]
    series.append(laws.Series("history file", "MiB", "linear", sizes, file_mib))
    series.append(laws.Series("peak RSS reading pages", "MiB", "constant", sizes, peak))
    per_row = file_mib[-1] * 2**20 / sizes[-1]
    extra = (f"History file: {per_row:.0f} bytes a message at {sizes[-1]:,} messages "
             f"({file_mib[-1] * 2**20 / sizes[-1] * 1e6 / 2**20:.0f} MiB a million). The process's "
             f"resident memory once the file was made: {', '.join(f'{r:.1f}' for r in rss)} MiB; its peak "
             f"while reading pages since: {', '.join(f'{p:.1f}' for p in peak)} MiB.")
    return [("history", "A conversation's history pages", "messages", series, extra)]


def timed(root, build_dir, part, sizes, name):
    """The median time in ms of benchmark `name` at each size."""
    return [ms(run_benchmark(root, build_dir, part, size, f"^{name}(/|$)", REPEATED)[name]) for size in sizes]


def pending(root, build_dir, sizes):
    poll = timed(root, build_dir, "pending", sizes, "BM_PendingListPoll")
    return [("pending", "The pending contact requests' poll", "pending requests",
             [laws.Series("poll", "ms", "at most linear", sizes, poll)],
             "Three in four rows incoming, one in eight with an error text, as in bench_pending_contact_list "
             "(the program keeps at most 200 incoming ones). A fixed part (the connection's open, its "
             "statement) and a part linear in the rows, with the rows' sort (ORDER BY direction, name "
             "without case: a temporary B-tree) adding a logarithm: linear or below it over these sizes.")]


def roster(root, build_dir, sizes):
    wall, reads, ratio = [], [], []
    for size in sizes:
        got = run_benchmark(root, build_dir, "roster", size, "^BM_RosterOverItsForcedReads(/|$)")
        entry = got["BM_RosterOverItsForcedReads"]
        wall.append(entry["roster_ms"])
        reads.append(entry["reads"])
        ratio.append(entry["ratio"])
    return roster_table(sizes, wall, reads, ratio)


def roster_table(sizes, wall, reads, ratio):
    return [("roster", "The buddy list with presence (simulated network)", "buddies",
             [laws.Series("refresh", "ms", "linear", sizes, wall),
              laws.Series("DHT reads a refresh", "reads", "linear", sizes, reads),
              laws.Series("refresh over the same reads alone", "ratio", "constant", sizes, ratio)],
             "Each buddy has two devices; every refresh reads for itself (no shared reads). The ratio is "
             "the refresh's wall time over the same DHT reads made one after another, in the same run.")]


def backup(root, build_dir, sizes):
    export, imported = [], []
    for size in sizes:
        got = run_benchmark(root, build_dir, "backup", size, "^BM_IdentityBackup(Export|Import)(/|$)")
        export.append(ms(got["BM_IdentityBackupExport"]))
        imported.append(ms(got["BM_IdentityBackupImport"]))
    return [("backup", "The identity backup", "messages",
             [laws.Series("export", "ms", "at most linear", sizes, export),
              laws.Series("import", "ms", "at most linear", sizes, imported)],
             "Each includes one Argon2id derivation of the passphrase, the same at every size. A backup "
             "text is at most 24 MiB (the import refuses longer ones, so the export does too): about 20,000 "
             "messages of this size fit, and at 30,000 or 10^5 the export answers \"Identity backup is too "
             "large to import (over 24 MiB). Clear some chat history, then export again.\"")]


def group(root, build_dir, sizes):
    send = timed(root, build_dir, "group", sizes, "BM_GroupSendFanOut")
    return [("group", "A group message's fan-out (its local part)", "members",
             [laws.Series("send", "ms", "linear", sizes, send)],
             "The sender is one of the members. The network's part (each member's route lookup and "
             "hand-over) is the overlay's: here no member has a cached device, so each attempt is recorded "
             "as missed. Each member's attempt is its own write to the history file.")]


def page_bench(root, script, sizes, out):
    """Runs the page bench `script` at `sizes`; its figures by size."""
    with tempfile.TemporaryDirectory(prefix="tarnwick-growth-") as tmp:
        result = os.path.join(tmp, "result.json")
        env = dict(os.environ, LUMERK_GROWTH_SIZES=",".join(map(str, sizes)), LUMERK_GROWTH_RESULT=result,
                   PYTHONDONTWRITEBYTECODE="1", LUMERK_SCREENSHOT_DIR=out,
                   PYTHONPATH=":".join(os.path.join(root, d) for d in
                                       ("tests/page/browser", "tests/page/harness", "tests/rig")))
        subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                        os.path.join(root, "bench", "growth", script)], check=True, env=env)
        with open(result) as f:
            return {int(k): v for k, v in json.load(f).items()}


def render(root, build_dir, sizes, out):
    del build_dir  # the page only
    got = page_bench(root, "roster_render.py", sizes, out)
    col = lambda key: [got[n][key] for n in sizes]  # noqa: E731
    visible, built = col("visible_rows"), col("built_rows")
    return [("render", "The buddy list's render (WebKitGTK, 280x480 window)", "buddies",
             [laws.Series("full render", "ms", "constant", sizes, col("full_ms")),
              laws.Series("one buddy changed", "ms", "constant", sizes, col("one_changed_ms")),
              laws.Series("nothing changed", "ms", "constant", sizes, col("unchanged_ms")),
              laws.Series("tick to rendered list", "ms", "constant", sizes, col("full_wall_ms")),
              laws.Series("rows built", "rows", "constant", sizes, built)],
             f"Buddy rows visible in the window: {', '.join(map(str, visible))}; built by the page: "
             f"{', '.join(map(str, built))} (the list builds the rows in view, a few more on each side and "
             "its first and last rows). The render is expected linear in the visible rows, which stay the "
             "same at every size: each row of the table is expected constant in the buddies. The one buddy "
             "changed is in view. The refresh's own work, from the settings it brings to the lists' "
             f"render, as the page tests read it; means of {9} rounds on the engine's millisecond clock.")]


def transcript(root, build_dir, sizes, out):
    del build_dir  # the page only
    got = page_bench(root, "chat_render.py", sizes, out)
    col = lambda key: [got[n][key] for n in sizes]  # noqa: E731
    rss = col("rss_mib")
    return [("transcript", "A conversation's transcript (WebKitGTK, 420x340 window)", "messages",
             [laws.Series("open to newest in view", "ms", "at most linear", sizes, col("to_newest_ms")),
              laws.Series("idle refresh, the page's work", "ms", "constant", sizes, col("idle_ms")),
              laws.Series("idle refresh to the next frame", "ms", "constant", sizes, col("idle_frame_ms")),
              laws.Series("web process RSS once shown", "MiB", "at most linear", sizes, rss),
              laws.Series("web process CPU a minute's polls", "ms", "constant", sizes, col("cpu_minute_ms")),
              laws.Series("delete to newest in view again", "ms", "at most linear", sizes, col("delete_ms")),
              laws.Series("rows built", "rows", "constant", sizes, col("built_rows"))],
             "The history arrives in the host's pages of 300, each asked as soon as the one before came back "
             "full: opening and a delete (which loads the conversation again from its start) cost a fixed "
             "part and one page's handling a page, linear only in the pages; the transcript builds the rows "
             "in view, a few more on each side and its first and last rows, so an idle refresh (a tick with "
             "nothing new: its own work to the page laid out, and to the next frame) and a minute's 67 polls "
             "cost the same at every size. The web process's memory over that at the smallest size: "
             f"{', '.join(f'{r / rss[0]:.2f}' for r in rss)}; the rows' data is the part that grows. "
             "Against the page tests' host (the scripted bridge; its own copy of the history lives in the "
             "same web process), the engine's millisecond clock; idle refresh a mean of 9 ticks.")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--out")
    ap.add_argument("--parts", default=",".join(PARTS))
    ap.add_argument("--sizes", choices=sorted(SIZES), default="full")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--build-dir")
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    out = args.out or os.environ.get("LUMERK_GROWTH_OUT") or os.path.join(root, "build", "growth", "data")
    build_dir = args.build_dir or os.path.join(root, "build", "release")
    parts = [p for p in args.parts.split(",") if p]
    for p in parts:
        if p not in PARTS:
            sys.exit(f"unknown part {p!r}; one of {', '.join(PARTS)}")
    programs = sorted({PROGRAMS[p] for p in parts if p in PROGRAMS})
    if programs and not args.no_build:
        build(root, build_dir, programs)
    os.makedirs(out, exist_ok=True)
    load_before = laws.machine_load()
    tables = []
    for p in parts:
        if p in ("render", "transcript"):
            tables += globals()[p](root, build_dir, SIZES[args.sizes][p], out)
        else:
            tables += globals()[p](root, build_dir, SIZES[args.sizes][p])
    load_after = laws.machine_load()
    broken, known = [], []
    summary = [f"Machine: before {load_before}; after {load_after}.", ""]
    for slug, title, size_name, series, extra in tables:
        summary.append(laws.write(out, slug, title, size_name, series, extra=extra))
        for s in series:
            if s.holds:
                continue
            cause = KNOWN.get((slug, s.name))
            line = f"{title}: {s.name} {s.fitted}, expected {s.law}"
            if cause:
                known.append(f"{line}: {cause}")
            else:
                broken.append(line)
    summary += [f"- known, grows faster than its law: {k}" for k in known]
    summary += [f"- law broken: {b}" for b in broken]
    # A run of some parts keeps the summary of a run of all of them.
    name = "README.md" if set(parts) == set(PARTS) else f"README-{'-'.join(parts)}.md"
    with open(os.path.join(out, name), "w") as f:
        f.write("\n".join(summary) + "\n")
    print(summary[0])
    for k in known:
        print(f"known, grows faster than its law: {k}")
    for b in broken:
        print(f"law broken: {b}")
    if args.check and broken:
        sys.exit(1)


if __name__ == "__main__":
    main()
