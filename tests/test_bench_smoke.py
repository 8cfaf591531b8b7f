"""The benchmark programs keep working, and measure what they say: tiny runs with the peers as
installed and with none, the rules of the table and the chart, the Python loop's blank rule,
the instruction-count driver and the make targets' pass-through. No timing is asserted."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCH_DIR = ROOT / "bench"
BENCH = BENCH_DIR / "bench.py"
INSTRUCTIONS = BENCH_DIR / "instructions.py"
EXTRAS = ("django", "pydantic_core", "msgspec", "matplotlib")

for path in (str(BENCH_DIR), str(ROOT / "demo")):
    if path not in sys.path:
        sys.path.insert(1, path)

import bench_hydration  # noqa: E402
import bench_query  # noqa: E402
import chart  # noqa: E402
import instructions  # noqa: E402
import pgcluster  # noqa: E402
import report  # noqa: E402
import timing  # noqa: E402
from datalayer import is_blank  # noqa: E402
from velmora import _dataengine as de  # noqa: E402

T = de.TypeCode

# Runs the program as a script after making every benchmark extra unimportable.
WITHOUT_EXTRAS = """
import runpy, sys
for name in {extras!r}:
    sys.modules[name] = None
sys.argv = [{bench!r}] + {args!r}
runpy.run_path({bench!r}, run_name="__main__")
"""


def installed(name):
    return importlib.util.find_spec(name) is not None


@pytest.mark.parametrize("extras", ["as installed", "none"])
def test_bench_runs_at_a_tiny_size(tmp_path, extras):
    args = ["--quick", "--sizes", "5,10", "--repeat", "2", "--out", str(tmp_path)]
    if extras == "none":
        cmd = [
            sys.executable,
            "-c",
            WITHOUT_EXTRAS.format(extras=EXTRAS, bench=str(BENCH), args=args),
        ]
    else:
        cmd = [sys.executable, str(BENCH), *args]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr

    table = (tmp_path / "bench.txt").read_text()
    assert table in proc.stdout
    for row in (
        "noop() vs sys.getrecursionlimit()",
        "uuid_from_string",
        "RowPlan.execute vs Python loop, mixed, 5 rows",
        "RowPlan.execute vs Python loop, INT/STR, 10 rows",
        "RowPlan.execute, mixed, 10 rows vs 5",
        "FieldPlan.execute vs Python validator, accept",
        "FieldPlan.execute decline vs its accept",
        "tuples + execute_tuples vs tuples + Python loop over tuples, SQLite",
        "tuples + execute_tuples vs dict rows + execute, SQLite",
    ):
        assert row in table
    pg_row = "text loaders + execute_tuples vs default loaders + Python loop, PostgreSQL"
    assert (pg_row in table) == (pgcluster.unavailable_reason() is None)
    assert "FAILED" not in table

    def available(name):
        return extras != "none" and installed(name)

    assert ("Django from_db, mixed, 5 rows" in table) == available("django")
    assert ("django not installed" in table) == (not available("django"))
    assert ("vs pydantic-core, accept" in table) == available("pydantic_core")
    assert ("vs msgspec (Struct), accept" in table) == available("msgspec")
    png = tmp_path / "bench.png"
    assert png.exists() == available("matplotlib")
    assert ("matplotlib not installed: no chart" in table) == (not available("matplotlib"))
    if png.exists():
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # stdout is not a terminal here, so the progress goes to stderr: one line per figure, then
    # the total time on stdout.
    figures = int(re.search(r"total time: [\d.]+ s \((\d+) figures\)", proc.stdout).group(1))
    progress = [line for line in proc.stderr.splitlines() if re.match(r"\[ *\d+\] ", line)]
    assert len(progress) == figures > 10
    assert "[  1]" not in proc.stdout


def test_only_runs_the_modules_named(tmp_path):
    proc = subprocess.run(
        [
            sys.executable,
            str(BENCH),
            "--quick",
            "--only",
            "foundation",
            "--repeat",
            "1",
            "--out",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "noop()" in proc.stdout and "RowPlan" not in proc.stdout
    bad = subprocess.run(
        [sys.executable, str(BENCH), "--only", "nothing"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert bad.returncode == 2 and "no benchmark module nothing" in bad.stderr


# --- what a figure means ---------------------------------------------------------------------


def ratio(ratios, target=None):
    return timing.Ratio("section", "a vs b", 1.0, 1.0, list(ratios), *(target or (None, "")))


@pytest.mark.parametrize(
    "ratios, met",
    [
        ([0.9, 1.6, 1.7], False),  # the median meets 1.5x, the lowest ratio does not
        ([1.5, 1.6, 9.0], True),
        ([1.49, 1.5, 1.51], False),
    ],
)
def test_a_target_is_met_only_by_the_lowest_ratio(ratios, met):
    r = ratio(ratios, timing.at_least(1.5))
    assert r.speedup == sorted(ratios)[1] and (r.low, r.high) == (min(ratios), max(ratios))
    assert r.met is met
    line = report.ratio_line(r, 20)
    assert line.endswith(" met") if met else line.endswith(" MISSED")
    assert f"{min(ratios):.2f}-{max(ratios):.2f}x" in line
    start, end, lo, hi, colour = chart.bar(r)
    assert (start, end, lo, hi) == (1.0, r.speedup, min(ratios), max(ratios))
    assert colour == (chart.MET if met else chart.MISSED)


def test_no_target_is_neither_met_nor_missed():
    r = ratio([0.5, 0.7, 0.8])
    assert r.met is None and chart.bar(r)[4] == chart.NO_TARGET
    assert not report.ratio_line(r, 20).endswith(("met", "MISSED"))


@pytest.mark.parametrize(
    "ours, peer, met",
    [
        ([1.2, 1.3, 1.4], [1.5, 1.6, 1.7], True),
        ([1.2, 1.3, 1.6], [1.7, 1.8, 1.9], False),  # our worst sample is beyond the 1.5x limit
        ([1.2, 1.3, 1.45], [1.3, 1.4, 1.5], False),  # within the limit, worse than the peer's
    ],
)
def test_growth_is_met_by_the_worst_sample(ours, peer, met):
    g = timing.Growth("s", "g", 1000, 100_000, ours, peer, "Python loop", 1.5)
    assert g.met is met


def test_growth_compares_per_row_times_at_two_sizes():
    small = timing.Ratio("s", "n", 0, 0, [1, 1], ours_samples=[1.0, 2.0], peer_samples=[1.0, 1.0])
    large = timing.Ratio(
        "s", "n", 0, 0, [1, 1], ours_samples=[200.0, 200.0], peer_samples=[100.0, 150.0]
    )
    g = timing.growth("s", "g", (10, small), (1000, large), "Python loop", 1.5)
    assert g.ours == pytest.approx([2.0, 1.0]) and g.peer == pytest.approx([1.0, 1.5])


def test_the_timer_calls_each_side_with_its_arguments():
    calls = []
    batch = timing.unrolled(lambda *a: calls.append(a), (1, "x"), 7)
    batch()
    assert calls == [(1, "x")] * 7
    seen = {"ours": 0, "peer": 0}

    def side(name):
        seen[name] += 1

    r = timing.compare(
        "s",
        "ours vs peer",
        timing.call(side, "ours"),
        timing.call(side, "peer"),
        timing.Settings(repeat=4, sample=0.001),
    )
    assert len(r.ratios) == len(r.ours_samples) == len(r.peer_samples) == 4
    assert seen["ours"] == seen["peer"] > 4 and r.ours > 0 and r.peer > 0


@pytest.mark.skipif(not installed("matplotlib"), reason="matplotlib not installed")
def test_the_chart_draws_every_bar_from_1x(tmp_path):
    results = [
        ratio([2.0, 3.0, 4.0], timing.at_least(2.5)),
        ratio([0.5, 0.6, 0.9]),
        timing.Growth("g", "not a speed-up", 1, 2, [1.0], [1.0], "Python loop"),
    ]
    assert [kind for kind, _ in chart.rows(results)] == ["section", "bar", "bar"]
    fig = chart.figure(results, 3)
    ax = fig.axes[0]
    bars = sorted(
        (p.get_x(), p.get_x() + p.get_width())
        for p in ax.patches
        if type(p).__name__ == "Rectangle"
    )
    assert bars == [(1.0, 0.6), (1.0, 3.0)]
    assert ax.get_xscale() == "log"
    lo, hi = ax.get_xlim()
    assert lo < 0.5 and hi > 4.0
    assert any("lowest and the highest ratio" in t.get_text() for t in fig.texts)
    chart.draw(results, tmp_path / "c.png", 3)
    assert (tmp_path / "c.png").read_bytes()[:4] == b"\x89PNG"


# --- the Python loop is the framework's ------------------------------------------------------

TEXTS = ["", " ", " \t\n\x0b\x0c\r", "\x1c", "\x1f \x1f", "\x85", "\xa0", " \u3000 ", "x", "\u0661"]
CODES = {code: bench_hydration.CONVERTERS[code] for code in (T.DATETIME, T.DECIMAL, T.UUID)}


@pytest.mark.parametrize("code", list(CODES))
@pytest.mark.parametrize("text", TEXTS)
def test_the_python_loop_uses_the_engines_blank_rule(code, text):
    h = bench_hydration.Hydration("Blank", [("x", "x", code, 0)])
    native = h.plan.execute([{"x": text}])
    try:
        python = CODES[code](text)
    except (ValueError, ArithmeticError):  # the parser's error: the loop would raise
        python = ValueError
    if native is not None:  # handled natively: the loop gives the very same value
        assert vars(native[0]) == {"x": python, "_original_values": {"x": python}}
    else:  # not blank by the engine's rule: never None on the Python side either
        assert python is not None
    assert is_blank(text) == (native is not None and native[0].x is None)


@pytest.mark.parametrize("table", bench_hydration.TABLES, ids=lambda t: t.label)
def test_both_sides_of_a_table_build_the_same_instances(table):
    rows = table.rows(50)
    rows[3] = dict(
        rows[3], **{k: "  " for k, _, c, _ in table.columns if c in CODES}
    )  # blank text becomes None
    h = bench_hydration.Hydration(table.model, table.columns)
    assert bench_hydration.difference(h.plan.execute(rows), h.python_hydrate(rows)) is None


def test_every_query_side_builds_the_same_instances():
    conn, sides = bench_query.sqlite_sides(30)
    try:
        results = {name: side() for name, side in sides.items()}
    finally:
        conn.close()
    expected = results.pop("dict rows + Python loop")
    assert len(expected) == 30
    for name, got in results.items():
        assert bench_hydration.difference(got, expected) is None, name


# --- instruction counts ----------------------------------------------------------------------


def test_every_instruction_workload_runs():
    specs = {
        s
        for m in instructions.measures(20) + instructions.conversion_measures(20)
        for side in (m[2], m[4])
        if side is not None
        for s in instructions._specs(side)
    }
    installed_peers = {v[0] for v in __import__("bench_validation").validators()}
    dump_sides = {"plan", "Python serializer"}
    dump_sides |= {p[0] for p in __import__("bench_dump").peers(lambda _text: None)}
    for spec in specs:
        if spec[0] == "validation" and spec[1] not in {"plan", *installed_peers}:
            continue
        if spec[0] == "dump" and spec[1] not in dump_sides:
            continue
        fn, args, units = instructions.workload(spec)
        fn(*args)
        assert units == instructions.units(spec)


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind not installed")
@pytest.mark.skipif(
    bool(os.environ.get("VELMORA_INSTRUMENTED")),
    reason="an instrumented build runs under its own tool (the sanitizer runtime or memcheck)",
)
def test_callgrind_counts_a_warm_call():
    env = dict(os.environ, PYTHONHASHSEED="0")
    spec = ("hydration", "INT/STR", "plan", "", "200")
    per_row = instructions.per_unit(spec, 1, env)
    # A row costs thousands of instructions, far below the interpreter's start-up.
    assert 1_000 < per_row < 100_000


# --- make ----------------------------------------------------------------------------------


@pytest.mark.skipif(shutil.which("make") is None, reason="make not installed")
@pytest.mark.parametrize(
    "target, script", [("bench", "bench/bench.py"), ("bench-instructions", "bench/instructions.py")]
)
def test_make_passes_args_through(target, script):
    proc = subprocess.run(
        ["make", "-n", "--no-print-directory", target, "ARGS=--quick --sizes 5"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert f"{script} --quick --sizes 5" in proc.stdout
