"""Runs every bench_*.py beside this file and reports all their ratios in one table.

Each benchmark module exposes run(quick=False) -> list[Ratio]. Pass --quick for short runs.
"""

import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from timing import report  # noqa: E402


def main(argv):
    quick = "--quick" in argv
    rows = []
    names = sorted(f[:-3] for f in os.listdir(HERE) if f.startswith("bench_") and f.endswith(".py"))
    for name in names:
        rows += importlib.import_module(name).run(quick=quick)
    # A report, not a gate: a missed target shows as MISSED in the table.
    report(rows)


if __name__ == "__main__":
    main(sys.argv[1:])
