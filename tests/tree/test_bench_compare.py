"""scripts/bench-compare: two builds' benchmark programs run alternately,
old then new, each round's median compared; the two-desktop bench's
figures it compares are ones the bench writes; a revision to compare
against must exist, and the desktops bench runs only against one."""
import ast
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "bench-compare"
BENCH = ROOT / "tests" / "two_desktops" / "test_two_desktops_bench_tox.py"

# A benchmark program as Google Benchmark writes its JSON: one median of
# `time` ns, and a counter; each run appends its side to the order file.
FAKE = """#!{python}
import json, sys
out = next(a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out="))
with open({order!r}, "a") as f:
    f.write({side!r} + "\\n")
entry = {{"name": "BM_Send_median", "run_name": "BM_Send", "run_type": "aggregate", "aggregate_name": "median",
          "real_time": {time}, "time_unit": "ns", "items_per_second": {rate}, "hops": 3}}
json.dump({{"benchmarks": [entry]}}, open(out, "w"))
"""


def load_script():
    loader = importlib.machinery.SourceFileLoader("bench_compare", str(SCRIPT))
    spec = importlib.util.spec_from_loader("bench_compare", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def first_cpu() -> str:
    return str(min(os.sched_getaffinity(0)))


def fake_build(folder: Path, side: str, time: float, rate: float, order: Path) -> Path:
    program = folder / side / "bench" / "bench_fake"
    program.parent.mkdir(parents=True)
    program.write_text(FAKE.format(python=sys.executable, order=str(order), side=side, time=time, rate=rate))
    program.chmod(0o755)
    return folder / side


def test_rounds_alternate_old_then_new_and_a_slower_new_build_is_marked(tmp_path):
    order = tmp_path / "order"
    old = fake_build(tmp_path, "old", 100.0, 1000.0, order)
    new = fake_build(tmp_path, "new", 150.0, 500.0, order)
    done = subprocess.run([sys.executable, str(SCRIPT), str(old), str(new), "bench_fake", "--rounds", "2",
                           "--repetitions", "1", "--cpus", first_cpu(), "--out", str(tmp_path / "json")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert order.read_text().split() == ["old", "new", "old", "new"], "the rounds did not run old, then new"
    rows = {line.split()[0]: line.split() for line in done.stdout.splitlines() if line.startswith("    ")}
    # time: new over old; a rate: old over new; both slower.
    assert rows["time_ns"][1:4] == ["100", "150", "1.500"], done.stdout
    assert rows["time_ns"][-1] == "slower", done.stdout
    assert rows["items_per_second"][3] == "2.000", done.stdout
    assert rows["hops"][3] == "1.000" and rows["hops"][-1] != "slower", done.stdout
    assert (tmp_path / "json" / "bench_fake.new.2.json").exists()


def test_a_revision_that_does_not_exist_is_refused_before_anything_is_built(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--against", "no-such-revision-here", "bench_fake"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "no-such-revision-here is not a revision of this repository" in done.stderr


def test_the_desktops_bench_runs_only_against_a_revision(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path), str(tmp_path), "two_desktops_bench_tox"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "two_desktops_bench_tox runs only with --against REV" in done.stderr


def written_figures() -> set:
    """The names the two-desktop bench gives its figures (s.figure's first
    argument, a literal)."""
    names = set()
    for node in ast.walk(ast.parse(BENCH.read_text())):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "figure"
                and node.args and isinstance(node.args[0], ast.Constant)):
            names.add(node.args[0].value)
    return names


def test_every_desktop_figure_compared_is_one_the_bench_writes():
    script = load_script()
    written = written_figures()
    assert "ours: send to shown in the other window" in written
    missing = [figure for _, figure, _ in script.DESKTOP_FIGURES if figure not in written]
    missing += [f for f in (script.IDLE_FIGURE,) if f not in written]
    assert not missing, f"bench-compare compares figures the bench does not write: {missing}"


def test_a_figure_missing_from_a_run_stops_the_comparison(tmp_path):
    script = load_script()
    figures = {"machine": {"sanitized": False}}
    (tmp_path / "bench-tox").mkdir()
    (tmp_path / "bench-tox" / "figures.json").write_text(json.dumps({"figures": figures}))
    try:
        script.desktop_measures(tmp_path / "bench-tox" / "figures.json", "build")
    except SystemExit as stop:
        assert "the bench wrote no figure \"ours: send to shown in the other window\"" in str(stop)
    else:
        raise AssertionError("a run without its figures was compared")
