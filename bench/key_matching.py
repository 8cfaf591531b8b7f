"""What a JSON document's keys cost against the plan's size.

    python bench/key_matching.py [--keys N] [--repeat R]

A document of N members whose keys the plan does not name, each of the names' length, against
plans of 1 to 1,001 fields: execute_json's time, and json.loads + execute's beside it. With keys
found by hash the first column stays flat as the plan grows.
"""

import argparse
import json
import statistics
import time

from velmora import _dataengine as de

T = de.TypeCode


def plan_of(size):
    plan = de.FieldPlan()
    for i in range(size):
        plan.add(f"f{i:06d}", T.INT, 0, 0, None, None, None, -1, -1)
    return plan


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    body = "{" + ",".join(f'"u{i:06d}": 1' for i in range(args.keys)) + "}"
    print(f"{args.keys:,} unknown keys; seconds, median (min-max) of {args.repeat}")
    print(f"{'fields':>7} {'execute_json':>24} {'json.loads + execute':>24}")
    for size in (1, 11, 101, 1001):
        plan = plan_of(size)
        ours = best_of(args.repeat, lambda: plan.execute_json(body))
        theirs = best_of(args.repeat, lambda: plan.execute(json.loads(body)))
        cells = [f"{m:.3f} ({lo:.3f}-{hi:.3f})" for m, lo, hi in (ours, theirs)]
        print(f"{size:7} {cells[0]:>24} {cells[1]:>24}", flush=True)


if __name__ == "__main__":
    main()
