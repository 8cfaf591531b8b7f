"""How long Ctrl-C takes to reach the caller of each entry, on long batches.

    python bench/interrupt_latency.py [--at 0.6] [--repeat 3] [--scale 1.0] [--collector off]
                                      [--only rows-execute,...]

Each workload runs in a child process: the child times one whole call, then calls again, and
this process sends it SIGINT `at` of the way in. The child notes when the KeyboardInterrupt
reached it; the latency is that moment minus the moment the signal was sent (both read from the
system-wide monotonic clock). The collector stays on, as in an application, unless
--collector off.
"""

import argparse
import json
import signal
import subprocess
import sys
import time

CHILD = r"""
import gc, json, signal, sys, time
from velmora import _dataengine as de

signal.signal(signal.SIGINT, signal.default_int_handler)
T, C = de.TypeCode, de.ContainerKind
name, scale = sys.argv[1], float(sys.argv[2])
if sys.argv[3] == "off":
    gc.disable()


class Model:
    pass


def n(count):
    return max(1000, int(count * scale))


def rows_plan():
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    for i in range(8):
        plan.add(f"c{i}", f"c{i}", T.INT if i % 2 else T.STR, 0)
    return plan


def row(i):
    return {f"c{k}": (i if k % 2 else "text") for k in range(8)}


def fields(count, code=T.STR):
    plan = de.FieldPlan()
    for i in range(count):
        plan.add(f"f{i:05d}", code, 0, 0, None, None, None, -1, -1)
    return plan


if name == "rows-execute":
    plan, arg = rows_plan(), [row(i) for i in range(n(3_000_000))]
    call = plan.execute
elif name == "rows-execute_tuples":
    plan = rows_plan()
    arg = [tuple(row(i).values()) for i in range(n(3_000_000))]
    call = plan.execute_tuples
elif name == "rows-explain":
    plan, arg = rows_plan(), [row(i) for i in range(n(3_000_000))]
    call = plan.explain
elif name == "list-execute":
    plan = de.FieldPlan()
    plan.add("items", T.INT, C.LIST, 0, None, None, None, -1, -1)
    arg, call = {"items": list(range(n(20_000_000)))}, plan.execute
elif name == "members-execute_json":
    # 2.4M members (about 100 MB) against a plan of 601 fields, most of them unknown keys.
    plan = fields(601)
    count = n(2_400_000)
    arg = "{" + ", ".join(f'"k{i:09d}": "{"x" * 24}"' for i in range(count)) + "}"
    call = plan.execute_json
elif name == "list-execute_json":
    plan = de.FieldPlan()
    plan.add("items", T.INT, C.LIST, 0, None, None, None, -1, -1)
    arg = '{"items": [' + ", ".join(["123456"] * n(10_000_000)) + "]}"
    call = plan.execute_json
else:
    raise SystemExit(f"unknown workload {name}")

# Timed on the second run: the first one also grows the heap.
for _ in range(2):
    gc.collect()
    start = time.perf_counter()
    result = call(arg)
    full = time.perf_counter() - start
    assert result is not None or name.endswith("explain")
    del result
gc.collect()
print(json.dumps({"full": full}), flush=True)
began = time.monotonic()
try:
    call(arg)
except KeyboardInterrupt:
    caught = time.monotonic()
else:
    raise SystemExit(f"the call ended before the signal, after {time.monotonic() - began:.3f} s")
print(json.dumps({"caught": caught}), flush=True)
"""

WORKLOADS = [
    "rows-execute",
    "rows-execute_tuples",
    "rows-explain",
    "list-execute",
    "members-execute_json",
    "list-execute_json",
]


def one(name, at, scale, collector):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, name, str(scale), collector],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        if not line:
            raise SystemExit(child.communicate()[1])
        full = json.loads(line)["full"]
        time.sleep(full * at)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
        if child.returncode != 0:
            raise SystemExit(f"{name}: signal sent at {sent}: {err}")
        return full, json.loads(out)["caught"] - sent
    finally:
        if child.poll() is None:
            child.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--at", type=float, default=0.6)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument(
        "--collector", choices=["on", "off"], default="on", help="the child's cyclic collector"
    )
    parser.add_argument("--only", help="comma-separated workloads (default all)")
    args = parser.parse_args()
    print(f"{'workload':24} {'whole call':>11} {'latency (ms): median':>21} {'min':>7} {'max':>7}")
    for name in args.only.split(",") if args.only else WORKLOADS:
        runs = [one(name, args.at, args.scale, args.collector) for _ in range(args.repeat)]
        lat = sorted(r[1] * 1000 for r in runs)
        full = sorted(r[0] for r in runs)[len(runs) // 2]
        print(
            f"{name:24} {full:10.2f}s {lat[len(lat) // 2]:21.1f} {lat[0]:7.1f} {lat[-1]:7.1f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
