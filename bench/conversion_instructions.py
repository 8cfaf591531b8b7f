"""Instructions per conversion, counted by callgrind: each case runs N and 2N times in its own
valgrind run, and (I(2N) - I(N)) / N is the cost of one more call, start-up cancelled out.

    python bench/conversion_instructions.py [--n 20000] [--python PY] [case ...]

Rows give the case as it runs (a Python loop calling convert, or one execute over a batch) and
the same minus its baseline: convert(PASSTHROUGH) for convert, an INT column or field for the
plans, so the net figure is the conversion alone.
"""

import argparse
import os
import re
import subprocess
import sys

# name: (kind, code, value); kind convert loops over convert(code, value), rows hydrates one
# batch of N rows with one column, field validates a one-field payload N times.
CASES = {
    "convert PASSTHROUGH (baseline)": ("convert", 0, "x"),
    "convert DATE": ("convert", 5, "2024-02-29"),
    "convert DATETIME naive": ("convert", 6, "2024-02-29 10:11:12"),
    "convert DATETIME Z": ("convert", 6, "2024-02-29T10:11:12Z"),
    "convert DATETIME +05:30 .f6": ("convert", 6, "2024-02-29T10:11:12.123456+05:30"),
    "convert TIME .f1": ("convert", 7, "10:11:12.5"),
    "convert DATETIME declined (comma)": ("convert", 6, "2024-02-29T10:11:12,5"),
    "convert JSON small": ("convert", 10, "[1, 2]"),
    "convert JSON object": (
        "convert",
        10,
        '{"id": 7, "tags": ["a", "b"], "price": 12.5, "active": true, "note": null}',
    ),
    "convert JSON declined (extra data)": ("convert", 10, "[1, 2] x"),
    "rows INT (baseline)": ("rows", 2, 7),
    "rows DATETIME": ("rows", 6, "2024-02-29T10:11:12.123456+05:30"),
    "rows DATETIME naive": ("rows", 6, "2024-05-17T13:42:07"),
    "rows DATE": ("rows", 5, "2024-02-29"),
    "rows JSON small object": ("rows", 10, '{"tags": ["t3", "x"], "pages": 245}'),
    "rows JSON object": (
        "rows",
        10,
        '{"id": 7, "tags": ["a", "b"], "price": 12.5, "active": true, "note": null}',
    ),
    "field INT (baseline)": ("field", 2, 7),
    "field DATE": ("field", 5, "2024-02-29"),
    "field DATETIME": ("field", 6, "2024-02-29T10:11:12Z"),
    "field TIME": ("field", 7, "10:11:12"),
}
BASELINE = {
    "convert": "convert PASSTHROUGH (baseline)",
    "rows": "rows INT (baseline)",
    "field": "field INT (baseline)",
}

# The loops run in a function (local names, no dict lookups) and with a fixed hash seed, so that
# the figures do not move with string hashing from run to run.
DRIVER = """
import sys
from velmora import _dataengine as de


def run(kind, code, value, n):
    if kind == "convert":
        convert = de.convert
        for _ in range(n):
            try:
                convert(code, value)
            except ValueError:
                pass
    elif kind == "rows":
        class Model:
            pass
        plan = de.RowPlan()
        plan.set_model(Model, lambda v, **kw: v, "Model")
        plan.add("v", "v", code, 0)
        assert plan.execute([{"v": value}] * n) is not None
    else:
        plan = de.FieldPlan()
        plan.add("f", code, 0, 0, None, None, None, -1, -1)
        payload = {"f": value}
        execute = plan.execute
        for _ in range(n):
            execute(payload)


run(sys.argv[1], int(sys.argv[2]), eval(sys.argv[3]), int(sys.argv[4]))
"""


def instructions(python, kind, code, value, n):
    proc = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            python,
            "-c",
            DRIVER,
            kind,
            str(code),
            repr(value),
            str(n),
        ],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def per_call(python, name, n):
    kind, code, value = CASES[name]
    return (
        instructions(python, kind, code, value, 2 * n) - instructions(python, kind, code, value, n)
    ) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("cases", nargs="*", default=list(CASES))
    args = parser.parse_args()
    measured = {}
    print(f"{'case':40} {'per call':>10} {'net':>10}")
    for name in args.cases:
        measured[name] = per_call(args.python, name, args.n)
        base = BASELINE[CASES[name][0]]
        if base not in measured:
            measured[base] = per_call(args.python, base, args.n)
        net = "" if name == base else f"{measured[name] - measured[base]:10.0f}"
        print(f"{name:40} {measured[name]:10.0f} {net:>10}", flush=True)


if __name__ == "__main__":
    main()
