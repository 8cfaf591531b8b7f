"""Instructions per row and per payload, counted by callgrind, ours beside the peers'.

Each workload (a call that the benchmark modules define: bench_hydration.workload,
bench_validation.workload) runs in a small driver under `valgrind --tool=callgrind` twice, once
with N calls and once with 2N; the difference of the two totals divided by N is the cost of one
warm call, free of the interpreter's start-up, the imports and the setup, which both runs share.
It includes the result's release and the cyclic collector's work on the objects the calls make.
The driver starts every round of calls from the same collector state (see driver()), and hash
randomisation is off, so that each round executes the same code and the difference is exact.

Figures: RowPlan.execute on both 8-column tables and FieldPlan.execute on the demo's submission
against their peers; the mixed table per column (each one-column plan, less the per-row base
that a plan with no columns costs), for the plan and for the Python loop. With --conversions,
also one conversion at a time (CONVERSIONS): a loop calling convert, a one-column RowPlan over a
batch and a one-field FieldPlan, each less its baseline (PASSTHROUGH, an INT column, an INT
field), so that the figure is the conversion alone.

    bench/instructions.py [--quick] [--conversions] [--jobs N] [--out bench/results]
    bench/instructions.py --driver N MODULE ARG...   (one run of N calls; used under callgrind)
"""

import argparse
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "demo")]

ROWS, QUICK_ROWS = 10_000, 1_000
PAYLOADS, QUICK_PAYLOADS = 500, 100
UNROLL = 10  # calls per pass of the driver's loop
ROUND = 100  # calls between two collections
CONVERSION_CALLS, QUICK_CONVERSION_CALLS = 10_000, 1_000

# name: (kind, code, value). kind "convert" calls convert(code, value), "rows" hydrates one batch
# of rows of one column, "field" validates a one-field payload; each kind's baseline comes first.
CONVERSIONS = {
    "convert PASSTHROUGH (baseline)": ("convert", 0, "x"),
    "convert DATE": ("convert", 5, "2024-02-29"),
    "convert DATETIME naive": ("convert", 6, "2024-02-29 10:11:12"),
    "convert DATETIME Z": ("convert", 6, "2024-02-29T10:11:12Z"),
    "convert DATETIME +05:30 .f6": ("convert", 6, "2024-02-29T10:11:12.123456+05:30"),
    "convert TIME .f1": ("convert", 7, "10:11:12.5"),
    "convert DATETIME declined (comma)": ("convert", 6, "2024-02-29T10:11:12,5"),
    "convert DATETIME .fffZ": ("convert", 6, "2024-02-29T10:11:12.345Z"),
    "convert DATETIME .f6": ("convert", 6, "2024-02-29T10:11:12.123456"),
    "convert DATETIME .f6Z": ("convert", 6, "2024-02-29T10:11:12.123456Z"),
    "convert DATETIME +05:30": ("convert", 6, "2024-02-29T10:11:12+05:30"),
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


@dataclass
class Count:
    section: str
    name: str
    ours: float  # instructions per unit
    peer: float | None
    peer_name: str
    limit: float | None = None  # the most instructions allowed, if a target is set

    @property
    def met(self) -> bool | None:
        return None if self.limit is None else self.ours <= self.limit

    @property
    def target_label(self) -> str:
        return "" if self.limit is None else f"<= {self.limit / 1000:g}k"


def measures(rows):
    """(section, name, ours, peer name, peer, limit) per figure; ours and peer are workload
    specs (module, args...) or ("-", spec, base spec) for a difference of two workloads."""
    n = f"{rows:,}"
    main = "instructions per row / per payload (callgrind)"
    out = []
    for table, limit in (("INT/STR", 7_000), ("mixed", 21_000)):
        plan = ("hydration", table, "plan", "", str(rows))
        python = ("hydration", table, "python", "", str(rows))
        out.append(
            (
                main,
                f"RowPlan.execute vs Python loop, {n} rows x 8 {table}",
                plan,
                "Python loop",
                python,
                limit,
            )
        )
    for table in ("INT/STR", "mixed"):
        # The same values as tuples: reading by position costs no more than a lookup by key.
        out.append(
            (
                main,
                f"RowPlan.execute_tuples vs RowPlan.execute, {n} rows x 8 {table}",
                ("hydration", table, "tuples", "", str(rows)),
                "execute",
                ("hydration", table, "plan", "", str(rows)),
                None,
            )
        )
    plan = ("validation", "plan")
    for peer, limit in (
        ("pydantic-core", 14_500),
        ("msgspec (Struct)", None),
        ("msgspec (TypedDict)", None),
        ("Python validator", None),
    ):
        out.append(
            (
                main,
                f"FieldPlan.execute vs {peer}, the demo's submission",
                plan,
                peer,
                ("validation", peer),
                limit,
            )
        )

    body = ("validation", "plan json")
    for peer, limit in (
        ("json.loads + FieldPlan.execute", None),
        ("orjson.loads + FieldPlan.execute", None),
        ("pydantic-core validate_json", None),
        ("msgspec json Decoder(Struct)", None),
        ("msgspec json Decoder(TypedDict)", None),
    ):
        out.append(
            (
                main,
                f"FieldPlan.execute_json vs {peer}, the demo's submission as JSON bytes",
                body,
                peer,
                ("validation", peer),
                limit,
            )
        )

    # A list of objects: an order of 300 lines, per document.
    orders = ("validation", "orders plan json")
    for peer in (
        "json.loads + FieldPlan.execute",
        "pydantic-core validate_json",
        "msgspec json Decoder(TypedDict)",
        "msgspec json Decoder(Struct)",
    ):
        out.append(
            (
                main,
                f"FieldPlan.execute_json vs {peer}, an order of 300 lines as JSON bytes",
                orders,
                peer,
                ("validation", f"orders {peer}"),
                None,
            )
        )
    out.append(
        (
            main,
            "FieldPlan.execute of the order's dict",
            ("validation", "orders plan"),
            "",
            None,
            None,
        )
    )

    # Objects keyed by the client: DICT fields of 100 order lines and of 1,000 ints.
    for kind, what in (("nested", "100 order lines"), ("ints", "1,000 ints")):
        for peer in ("json.loads + FieldPlan.execute", "msgspec json Decoder(TypedDict)"):
            out.append(
                (
                    main,
                    f"FieldPlan.execute_json vs {peer}, a DICT of {what} as JSON bytes",
                    ("validation", f"dicts {kind} plan json"),
                    peer,
                    ("validation", f"dicts {kind} {peer}"),
                    None,
                )
            )

    dump = ("dump", "plan")
    for peer in (
        "Python serializer",
        "msgspec Encoder, dicts",
        "msgspec Encoder, Structs",
        "orjson default=framework_default",
        "pydantic-core to_json, dicts",
    ):
        out.append(
            (
                main,
                f"FieldPlan.dump_json vs {peer}, 2,000 hydrated instances of the mixed table",
                dump,
                peer,
                ("dump", peer),
                None,
            )
        )

    from bench_hydration import MIXED

    per_column = (
        f"instructions per row by column, mixed table, {n} rows "
        "(one-column plan less one without columns)"
    )
    base = {side: ("hydration", "mixed", side, "-", str(rows)) for side in ("plan", "python")}
    out.append(
        (
            per_column,
            "per-row base (a plan without columns)",
            base["plan"],
            "Python loop",
            base["python"],
            None,
        )
    )
    for _key, attr, code, flags in MIXED:
        one = {
            side: ("-", ("hydration", "mixed", side, attr, str(rows)), base[side])
            for side in ("plan", "python")
        }
        out.append(
            (
                per_column,
                f"{attr} ({_kind(code, flags)})",
                one["plan"],
                "Python loop",
                one["python"],
                None,
            )
        )
    return out


def conversion_measures(rows):
    """The figures of CONVERSIONS, in measures()' shape: each case less its kind's baseline."""
    section = (
        "instructions per conversion (convert call, row of a one-column plan, one-field payload),"
        " less the kind's baseline"
    )
    baseline = {}
    out = []
    for name, (kind, _, _) in CONVERSIONS.items():
        spec = ("conversion", name, str(rows) if kind == "rows" else "1")
        ours = spec
        if kind in baseline:
            ours = ("-", spec, baseline[kind])
        else:
            baseline[kind] = spec
        out.append((section, name, ours, "", None, None))
    return out


def conversion_workload(name, rows):
    """One call for CONVERSIONS[name]: (fn, args, units per call)."""
    from velmora import _dataengine as de

    kind, code, value = CONVERSIONS[name]
    if kind == "convert":
        # Every convert case goes through the same catch, the baseline too, so that the
        # difference is the conversion's (the declined cases raise the original parser's error).
        def convert(code, value, convert=de.convert):
            try:
                return convert(code, value)
            except ValueError:
                return None

        return convert, (code, value), 1
    if kind == "rows":

        class Model:
            pass

        plan = de.RowPlan()
        plan.set_model(Model, lambda v, **kw: v, "Model")
        plan.add("v", "v", code, 0)
        batch = [{"v": value}] * rows
        assert plan.execute(batch) is not None
        return plan.execute, (batch,), rows
    plan = de.FieldPlan()
    plan.add("f", code, 0, 0, None, None, None, -1, -1)
    return plan.execute, ({"f": value},), 1


def _kind(code, flags):
    from velmora import _dataengine as de

    names = {v: k for k, v in vars(de.TypeCode).items() if k.isupper()}
    kind = "FK" if flags & de.ColumnFlags.FK_WRAP else names[code]
    return f"nullable {kind}" if flags & de.ColumnFlags.NULLABLE else kind


def _specs(spec):
    return [spec[1], spec[2]] if spec[0] == "-" else [spec]


def callgrind_total(spec, calls, env):
    """Total instructions of one driver run of `calls` calls of the workload."""
    with tempfile.TemporaryDirectory(prefix="velmora-callgrind-") as tmp:
        out = Path(tmp) / "callgrind.out"
        cmd = [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            "--dump-line=no",
            sys.executable,
            str(Path(__file__).resolve()),
            "--driver",
            str(calls),
            *spec,
        ]
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(spec)}: the driver failed:\n{proc.stderr[-2000:]}")
        m = re.search(r"^(?:summary|totals):\s*(\d+)", out.read_text(), re.M)
        if m is None:
            raise RuntimeError(f"{' '.join(spec)}: no total in the callgrind output")
        return int(m.group(1))


DUMP_CALLS = 4  # calls of a 2,000-row dump per driver run


def units(spec):
    """Rows or payloads that one call of the workload handles."""
    if spec[0] == "dump":
        import bench_dump

        return bench_dump.ROWS
    return int(spec[-1]) if spec[0] in ("hydration", "conversion") else 1


def calls(spec, payloads, conversions):
    """Calls per driver run: one batch of rows, else enough calls to count one precisely."""
    if spec[0] == "hydration" or (spec[0] == "conversion" and units(spec) > 1):
        return 1
    if spec[0] == "validation" and spec[1].startswith("orders"):
        return max(1, payloads // 50)  # a document of 300 objects
    if spec[0] == "dump":
        return DUMP_CALLS
    return conversions if spec[0] == "conversion" else payloads


def per_unit(spec, calls, env):
    """Instructions of one call, per row or payload: (total(2N) - total(N)) / N / units."""
    a = callgrind_total(spec, calls, env)
    b = callgrind_total(spec, 2 * calls, env)
    return (b - a) / calls / units(spec)


def run(session, jobs=None, conversions=False):
    """The instruction counts as figures for the report, yielded in table order."""
    if shutil.which("valgrind") is None:
        session.note("valgrind not installed: no instruction counts")
        return
    rows = QUICK_ROWS if session.quick else ROWS
    payloads = QUICK_PAYLOADS if session.quick else PAYLOADS
    per_conversion = QUICK_CONVERSION_CALLS if session.quick else CONVERSION_CALLS
    figures = measures(rows) + (conversion_measures(rows) if conversions else [])
    with tempfile.TemporaryDirectory(prefix="velmora-rows-") as tmp:
        env = dict(os.environ, PYTHONHASHSEED="0", VELMORA_BENCH_ROWS=tmp)
        yield from _counts(session, figures, (payloads, per_conversion), env, jobs)


def _rows_file(table, rows, folder=None):
    folder = folder or os.environ.get("VELMORA_BENCH_ROWS")
    name = "".join(c if c.isalnum() else "_" for c in table)
    return Path(folder) / f"{name}-{rows}.pickle" if folder else None


def _counts(session, measured, call_counts, env, jobs):
    import bench_validation

    installed = {v[0] for v in bench_validation.validators(session.note)}
    installed |= {v[0] for v in bench_validation.body_readers(session.note)}
    installed |= {f"orders {v[0]}" for v in bench_validation.order_readers(session.note)}
    figures = []
    for section, name, ours, peer_name, peer, limit in measured:
        if peer is not None and peer[0] == "validation" and peer[1] not in installed:
            peer = None
        figures.append((section, name, ours, peer_name, peer, limit))
    specs = list(
        dict.fromkeys(s for f in figures for side in (f[2], f[4]) if side for s in _specs(side))
    )
    # The rows are made once, here: under callgrind, making them would cost far more than
    # reading them back (the keys stay one object per column, as a driver hands them over).
    import bench_hydration

    for table, n in {(s[1], s[4]) for s in specs if s[0] == "hydration"}:
        with open(_rows_file(table, n, env["VELMORA_BENCH_ROWS"]), "wb") as f:
            pickle.dump(bench_hydration.TABLE[table].rows(int(n)), f)
    jobs = jobs or max(1, min(8, (os.cpu_count() or 2) // 2))
    with ThreadPoolExecutor(jobs) as pool:
        counts = {s: pool.submit(per_unit, s, calls(s, *call_counts), env) for s in specs}

        def value(side):
            if side is None:
                return None
            if side[0] == "-":
                return counts[side[1]].result() - counts[side[2]].result()
            return counts[side].result()

        for section, name, ours, peer_name, peer, limit in figures:
            yield Count(section, name, value(ours), value(peer), peer_name, limit)


def workload(spec):
    module, *args = spec
    if module == "hydration":
        import bench_hydration

        table, side, column, rows = args
        path = _rows_file(table, rows)
        data = None
        if path is not None and path.exists():
            with open(path, "rb") as f:
                data = pickle.load(f)
        return bench_hydration.workload(table, side, column or None, int(rows), data)
    if module == "conversion":
        name, rows = args
        return conversion_workload(name, int(rows))
    if module == "dump":
        import bench_dump

        return bench_dump.workload(*args)
    import bench_validation

    return bench_validation.workload(*args)


def driver(calls, spec):
    """Runs the workload `calls` times, UNROLL calls per pass of the loop where it can.

    Every pass starts from the same collector state: what the setup made is frozen (left out of
    every later collection) and a collection before each pass resets the generations' counts,
    so each round of calls costs the same instructions and one round is as good as many."""
    import gc

    from timing import unrolled

    fn, args, _ = workload(spec)
    # Cheap calls run in rounds of ROUND between collections, so that a collection's own cost
    # (about 2k instructions on the frozen heap) is shared out.
    per_round = ROUND if calls % ROUND == 0 else 1
    unroll = UNROLL if per_round % UNROLL == 0 else 1
    batch = unrolled(fn, args, unroll)
    batch()  # first-call costs and the interpreter's specialisation stay out of the difference
    gc.collect()
    gc.freeze()
    for _ in range(calls // per_round):
        gc.collect()
        for _ in range(per_round // unroll):
            batch()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--driver"]:
        return driver(int(argv[1]), argv[2:])
    import report

    p = argparse.ArgumentParser(description="Count instructions per row and payload.")
    p.add_argument(
        "--quick",
        action="store_true",
        help=f"{QUICK_ROWS:,} rows and {QUICK_PAYLOADS} payloads per run",
    )
    p.add_argument(
        "--conversions",
        action="store_true",
        help="also count one conversion at a time, less its baseline (CONVERSIONS)",
    )
    p.add_argument(
        "--jobs", type=int, help="callgrind runs at a time (default: half the CPUs, at most 8)"
    )
    p.add_argument(
        "--out",
        default=str(HERE / "results"),
        help="folder for instructions.txt (default bench/results)",
    )
    args = p.parse_args(argv)
    session = report.Session(quick=args.quick)
    progress = report.Progress()
    for count in run(session, jobs=args.jobs, conversions=args.conversions):
        session.results.append(count)
        progress.done(count)
    table = report.legend(session) + "\n" + report.render(session)
    print(table, end="")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "instructions.txt").write_text(table)
    print(f"\nwritten: {out / 'instructions.txt'}")
    print(f"total time: {progress.elapsed():.1f} s ({progress.count} figures)")
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
