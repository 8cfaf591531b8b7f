"""Instructions per row or item of the batch loops, counted by valgrind's callgrind.

Each workload runs twice in a fresh interpreter under callgrind: both runs build the same input of
2N rows (or items) and its first half, then one executes the plan on the half and the other on
the whole. The difference of the two instruction totals, divided by N, is the cost of one row or
item with everything else (start-up, building the input) cancelled out. Garbage collections
that the batch's allocations cause are part of the count, wherever they run.

    python bench/instructions.py [--n N] [workload ...]
"""

import argparse
import os
import re
import subprocess
import sys

WORKLOADS = ("rows_int_str", "rows_mixed", "list_int", "tuple_str", "dict_int")


def build(workload, size):
    from velmora import _dataengine as de

    T, C = de.TypeCode, de.ContainerKind
    if workload.startswith("rows_"):

        class Model:
            pass

        plan = de.RowPlan()
        plan.set_model(Model, lambda value, **kw: value, "Model")
        if workload == "rows_int_str":
            for i in range(8):
                plan.add(f"c{i}", f"c{i}", T.INT if i % 2 else T.STR, 0)
            rows = [{f"c{i}": (j if i % 2 else f"v{j}") for i in range(8)} for j in range(size)]
        else:
            plan.add("id", "id", T.INT, 0)
            plan.add("when", "when", T.DATETIME, 0)
            plan.add("key", "key", T.UUID, 0)
            plan.add("flag", "flag", T.BOOL, 0)
            rows = [
                {"id": j, "when": "2024-02-29T10:00:00", "flag": j & 1,
                 "key": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}
                for j in range(size)
            ]
        return plan, rows, lambda part: part
    plan = de.FieldPlan()
    code, kind = {"list_int": (T.INT, C.LIST), "tuple_str": (T.STR, C.TUPLE),
                  "dict_int": (T.INT, C.DICT)}[workload]
    plan.add("items", code, kind, 0, None, None, None, -1, -1)
    if workload == "list_int":
        items = list(range(size))
        return plan, items, lambda part: {"items": part}
    if workload == "tuple_str":
        items = [f"s{j}" for j in range(size)]
        return plan, items, lambda part: {"items": tuple(part)}
    items = [(f"k{j}", j) for j in range(size)]
    return plan, items, lambda part: {"items": dict(part)}


def child(workload, n, whole):
    plan, data, wrap = build(workload, 2 * n)
    small, big = wrap(data[:n]), wrap(data)
    result = plan.execute(big if whole else small)
    assert result is not None, workload


def collected(workload, n, whole):
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         sys.executable, os.path.abspath(__file__), "--child", workload, str(n), str(int(whole))],
        capture_output=True, text=True, check=True,
        # One string hashing for every run: dict layouts, and so instruction counts, repeat.
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("workloads", nargs="*", default=list(WORKLOADS))
    args = parser.parse_args()
    for workload in args.workloads:
        half, whole = collected(workload, args.n, False), collected(workload, args.n, True)
        print(f"{workload:14} {(whole - half) / args.n:10.1f} instructions per row/item")


if __name__ == "__main__":
    main()
