"""Every benchmark of the project in one run: one table of ratios, a text copy and a bar chart.

Runs the benchmark modules beside this file (bench_*.py, in name order; each exposes
run(session) yielding its figures as they finish) and, with --instructions, the instruction counts
(instructions.py). Each figure is measured by timing.py: our time against a peer's, interleaved
in one run. One progress line per figure goes to the terminal (to stderr when stdout is not a
terminal); the table goes to stdout and to OUT/bench.txt, the chart to OUT/bench.png. Peers that
are not installed (the benchmark extras: django, pydantic-core, msgspec, matplotlib) are
skipped with a note. Exit status 1 when a check failed (the two sides gave different results).

    bench/bench.py [--quick] [--sizes 100,1000,10000,100000] [--repeat N] [--only NAMES]
                   [--instructions] [--out bench/results]
"""

import argparse
import datetime as dt
import importlib
import platform
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "demo")]

import chart  # noqa: E402
import report  # noqa: E402
from timing import Settings  # noqa: E402

SIZES = (100, 1_000, 10_000, 100_000)
QUICK_SIZES = (10, 100)


def modules():
    """The benchmark modules' short names: foundation, hydration, validation, ..."""
    return [p.stem.removeprefix("bench_") for p in sorted(HERE.glob("bench_*.py"))]


def collect(session, name, figures, progress):
    """Adds the figures of one module to the session as they come; a crash becomes a failure."""
    try:
        for result in figures:
            session.results.append(result)
            progress.done(result)
    except Exception:
        session.fail(f"{name}: {traceback.format_exc().strip()}")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Run every benchmark; print and save one table.")
    p.add_argument(
        "--quick",
        action="store_true",
        help="small sizes, few and short samples: checks that everything runs",
    )
    p.add_argument(
        "--sizes",
        help="row counts for the hydration figures, comma-separated "
        f"(default {','.join(map(str, SIZES))}; quick: "
        f"{','.join(map(str, QUICK_SIZES))})",
    )
    p.add_argument(
        "--repeat", type=int, help="interleaved samples per figure (default 7; quick: 3)"
    )
    p.add_argument(
        "--only", help=f"comma-separated modules to run (of {', '.join(modules())}; default all)"
    )
    p.add_argument(
        "--instructions",
        action="store_true",
        help="also count instructions per row and payload under callgrind "
        "(instructions.py; a few minutes)",
    )
    p.add_argument("--jobs", type=int, help="callgrind runs at a time for --instructions")
    p.add_argument(
        "--out",
        default=str(HERE / "results"),
        help="folder for bench.txt and bench.png (default bench/results)",
    )
    args = p.parse_args(argv)
    try:
        sizes = tuple(int(s) for s in args.sizes.split(",")) if args.sizes else None
    except ValueError:
        p.error(f"--sizes: not a list of whole numbers: {args.sizes!r}")
    if sizes and min(sizes) < 1:
        p.error("--sizes: every size must be at least 1")
    args.sizes = sizes or (QUICK_SIZES if args.quick else SIZES)
    args.repeat = args.repeat or (3 if args.quick else 7)
    if args.repeat < 1:
        p.error("--repeat: at least 1")
    args.only = args.only.split(",") if args.only else modules()
    unknown = set(args.only) - set(modules())
    if unknown:
        p.error(f"--only: no benchmark module {', '.join(sorted(unknown))}")
    return args


def main(argv=None):
    args = parse_args(argv)
    settings = Settings(repeat=args.repeat, sample=0.005 if args.quick else 0.05)
    session = report.Session(args.quick, args.sizes, settings)
    progress = report.Progress()
    for name in args.only:
        module = importlib.import_module(f"bench_{name}")
        collect(session, name, module.run(session), progress)
    if args.instructions:
        import instructions

        collect(session, "instructions", instructions.run(session, jobs=args.jobs), progress)
    total = progress.elapsed()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    png = chart.draw(session.results, out / "bench.png", settings.repeat)
    if png is None and any(isinstance(r, report.Ratio) for r in session.results):
        session.note("matplotlib not installed: no chart")
    header = (
        f"velmora._dataengine benchmarks, {dt.datetime.now():%Y-%m-%d %H:%M}, "
        f"Python {platform.python_version()} on {platform.machine()}, "
        f"{'quick' if session.quick else 'full'} run in {total:.0f} s\n" + report.legend(session)
    )
    table = header + "\n" + report.render(session)
    print(table, end="")
    (out / "bench.txt").write_text(table)
    print(f"\nwritten: {out / 'bench.txt'}" + (f", {png}" if png else ""))
    print(f"total time: {total:.1f} s ({progress.count} figures)")
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
