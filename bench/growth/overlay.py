"""How the overlay's costs grow from 8 to 256 nodes.

Each size is one run of the simulated-network measurement
(lumerk_core/network_manager/network/sim/tests/overlay_growth_sim_test.cpp):
N whole cores on public hosts over clean links of 10-20 ms, all
bootstrapping from two, settled, then measured idle, with a record set and
got by force, with private routes, and with one core more attaching. Times
are simulated: the manual clock runs ahead only while every core is idle,
so they and the bytes and questions do not depend on the machine's speed or
load; the processor and memory figures are the process's own, shared out
over its cores.

Why the simulated network: 256 node processes on the three processors a
run may use would spend, at the ~2 s of processor a minute a node the issue
measured at 64 nodes, more than the processors have, and the load would then
lengthen every time measured; one process of N cores on the gated clock
measures the same parts (every component of a core, the router standing in
for the sockets) exactly at every size.

  bench/growth/overlay.py --root R [--sizes 8,16,...] [--settle S] [--idle S]
                          [--binary PROGRAM] [--check] [--out DIR]

Without --binary it builds lumerk_net_sim_tests in Release (build/growth).
With --check it exits 1 when a row does not follow its expected law (the
soak label's run).
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import laws  # noqa: E402

SIZES = (8, 16, 32, 64, 128, 256)
FILTER = "OverlayGrowthOnSim.DISABLED_MeasuresTheOverlayAtOneSize"


def build(root):
    """The Release test program of the simulated network."""
    build_dir = os.path.join(root, "build", "growth")
    env = dict(os.environ)
    cache = subprocess.run(["bash", "-c", f'root="{root}"; . "{root}/scripts/ccache-env"; env -0'],
                           capture_output=True, check=True).stdout
    env.update(dict(kv.split("=", 1) for kv in cache.decode().split("\0") if "=" in kv))
    subprocess.run(["cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DLUMERK_BUILD_TESTS=ON", "-DLUMERK_BUILD_BENCH=OFF"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    jobs = os.environ.get("LUMERK_JOBS", str(os.cpu_count()))
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "lumerk_net_sim_tests"],
                   check=True, env=env)
    return os.path.join(build_dir, "lumerk_core", "lumerk_net_sim_tests")


def run_size(binary, root, out_dir, nodes, settle_s, idle_s, cpu=None):
    """One size's figures (the test's JSON), its log kept beside them."""
    figures = os.path.join(out_dir, f"run-{nodes}.json")
    log = os.path.join(out_dir, f"run-{nodes}.log")
    if os.path.exists(figures):
        os.remove(figures)
    env = dict(os.environ, LUMERK_GROWTH_NODES=str(nodes), LUMERK_GROWTH_SETTLE_S=str(settle_s),
               LUMERK_GROWTH_IDLE_S=str(idle_s), LUMERK_GROWTH_JSON=figures, LUMERK_SOURCE_DIR=root)
    started = time.monotonic()
    with open(log, "w") as f:
        pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
        done = subprocess.run(pin + [binary, "--gtest_also_run_disabled_tests", f"--gtest_filter={FILTER}"],
                              stdout=f, stderr=subprocess.STDOUT, env=env)
    wall = time.monotonic() - started
    if done.returncode != 0 or not os.path.exists(figures):
        sys.stderr.write(f"{nodes} nodes: the run failed (exit {done.returncode}); see {log}\n")
        return None
    with open(figures) as f:
        got = json.load(f)
    print(f"{nodes} nodes: {wall:.0f} s of wall time", flush=True)
    return got


def bucket_bound(nodes):
    """The entries a node's buckets keep of a network of `nodes` peers with
    random ids when it knows them all: bucket n holds about nodes / 2^(n+1)
    of them and keeps at most 256 >> n (1 from bucket 8 on)."""
    kept = 0.0
    others = nodes - 1
    for n in range(256):
        depth = 256 >> n if n < 8 else 1
        kept += min(others / 2 ** (n + 1), depth)
    return kept


def tables(runs, out_dir, load_before, load_after):
    sizes = [r["nodes"] for r in runs]
    med = lambda key: [statistics.median(r[key]) if r[key] else float("nan") for r in runs]  # noqa: E731
    p90 = lambda key: [sorted(r[key])[min(len(r[key]) - 1, len(r[key]) * 9 // 10)] for r in runs]  # noqa: E731
    one = lambda key: [r[key] for r in runs]  # noqa: E731
    where = (f"Simulated network, one process of N whole cores on public hosts, links 10-20 ms, "
             f"{runs[0]['settle_s']} s to settle, idle window {runs[0]['idle_s']} s; times simulated. "
             f"Machine: before {load_before}; after {load_after}.")
    texts = []
    texts.append(laws.write(out_dir, "overlay-lookup", "A record set by one node, a forced get by another",
                            "nodes", [
                                laws.Series("GetValue questions (median)", "questions", "log", sizes,
                                            med("get_questions")),
                                laws.Series("hops (median)", "hops", "log", sizes, med("get_hops")),
                                laws.Series("forced get (median)", "ms", "log", sizes, med("direct_get_ms")),
                                laws.Series("forced get (p90)", "ms", "log", sizes, p90("direct_get_ms")),
                                laws.Series("set", "ms", "log", sizes, one("direct_set_ms")),
                                laws.Series("forced get, safety route (median)", "ms", "log", sizes,
                                            med("safe_get_ms")),
                                laws.Series("forced get, safety route (p90)", "ms", "log", sizes,
                                            p90("safe_get_ms")),
                                laws.Series("set, safety route", "ms", "log", sizes, one("safe_set_ms")),
                            ], logy=False, extra=where))
    bound = [bucket_bound(n) for n in sizes]
    model = ", ".join(f"{n}: {bucket_bound(n):.0f}" for n in (256, 512, 1024, 4096, 65536))
    texts.append(laws.write(out_dir, "overlay-idle", "Each node idle, and its memory", "nodes", [
        laws.Series("idle bytes sent a second (mean)", "B/s", "levels off", sizes, one("idle_bytes_per_s")),
        # The typical node, apart from the few (the bootstrap nodes) most
        # routes choose as hops, whose share lifts the mean.
        laws.Series("idle bytes sent a second (median)", "B/s", "levels off", sizes,
                    one("idle_bytes_per_s_median")),
        laws.Series("idle bytes sent a second (busiest)", "B/s", "at most linear", sizes,
                    one("idle_bytes_per_s_busiest")),
        laws.Series("processor a minute", "s", "at most linear", sizes, one("cpu_s_per_node_minute")),
        laws.Series("routing-table entries (mean)", "entries", "at most linear", sizes, one("entries_mean")),
        laws.Series("entries the bucket depths keep", "entries", "at most linear", sizes, bound),
        laws.Series("resident memory a node", "MiB", "at most linear", sizes, one("resident_mib_per_node")),
    ], extra=where + "\nThe bucket depths (256 >> n for buckets 0-7, 1 beyond) keep every peer of a network "
             "of random ids up to about 512 nodes; the entries a node can keep when it knows every peer "
             f"level off near 510 + log2 N: {model}. Below that the entries, and the status exchanges "
             "and memory that go with each entry, grow with N."))
    texts.append(laws.write(out_dir, "overlay-routes", "Private routes and a new node's attach", "nodes", [
        laws.Series("private route allocation (median)", "ms", "log", sizes, med("route_allocate_ms")),
        laws.Series("a message over private routes (median)", "ms", "log", sizes, med("route_message_ms")),
        laws.Series("a new node's attach to AttachedGood (mean of 3)", "s", "log", sizes,
                    one("new_node_attach_s")),
    ], logy=False, extra=where))
    with open(os.path.join(out_dir, "overlay.md"), "w") as f:
        f.write("\n".join(texts))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--sizes", default=",".join(map(str, SIZES)))
    p.add_argument("--settle", type=int, default=180, help="simulated seconds to settle")
    p.add_argument("--idle", type=int, default=60, help="simulated seconds of the idle window")
    p.add_argument("--binary", help="a built lumerk_net_sim_tests (else a Release build)")
    p.add_argument("--check", action="store_true", help="exit 1 when a row breaks its law")
    p.add_argument("--parallel", action="store_true", help="the sizes side by side, one processor each")
    p.add_argument("--reuse", action="store_true", help="read the sizes already run from the output folder")
    p.add_argument("--out", default=os.environ.get("LUMERK_GROWTH_OUT"))
    args = p.parse_args()
    root = os.path.abspath(args.root)
    out_dir = args.out or os.path.join(root, "build", "growth", "overlay")
    os.makedirs(out_dir, exist_ok=True)
    binary = args.binary or build(root)
    load_before = laws.machine_load()
    sizes = [int(s) for s in args.sizes.split(",")]
    # One processor a run (the simulated network runs its cores on one
    # thread), the largest first, on the processors this script may use.
    cpus = sorted(os.sched_getaffinity(0))
    results = {}

    def one_size(slot_and_nodes):
        slot, nodes = slot_and_nodes
        kept = os.path.join(out_dir, f"run-{nodes}.json")
        if args.reuse and os.path.exists(kept):
            with open(kept) as f:
                results[nodes] = json.load(f)
            return
        results[nodes] = run_size(binary, root, out_dir, nodes, args.settle, args.idle,
                                  cpus[slot % len(cpus)] if args.parallel else None)

    order = sorted(sizes, reverse=True)
    if args.parallel:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cpus)) as pool:
            list(pool.map(one_size, enumerate(order)))
    else:
        for item in enumerate(order):
            one_size(item)
    runs = [results[n] for n in sizes if results.get(n)]
    load_after = laws.machine_load()
    if len(runs) < 2:
        sys.exit("fewer than two sizes measured: no law to fit")
    tables(runs, out_dir, load_before, load_after)
    failed = []
    for name in ("overlay-lookup", "overlay-idle", "overlay-routes"):
        with open(os.path.join(out_dir, f"{name}.json")) as f:
            failed += [s["name"] for s in json.load(f)["series"] if not s["holds"]]
    if len(runs) < len(sizes):
        sys.exit(f"only {len(runs)} sizes measured")
    if args.check and failed:
        sys.exit("rows beyond their law: " + ", ".join(failed))


if __name__ == "__main__":
    main()
