"""Every benchmark of the project in one run: one table of ratios, a text copy and a bar chart.

Runs the project's benchmark modules (bench_*.py beside this file, each exposing
run(quick=False) -> list[Ratio]) and its own rows: hydration by batch size with peak memory and
Django as a peer, and built-in stand-ins for modules that are not there. Each figure is the
median, over repeats, of our time against a peer's time measured in the same run (interleaved),
with the spread of that ratio. Peers that are not installed (the benchmark extras: django,
pydantic-core, msgspec, matplotlib) are skipped with a note.

    bench/bench.py [--quick] [--sizes 100,10000,100000] [--out bench/results]
"""

import argparse
import datetime as dt
import functools
import gc
import importlib
import json
import platform
import random
import sys
import time
import traceback
import tracemalloc
import uuid
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parent / "demo"))

import datalayer as dl  # noqa: E402
from timing import compare  # noqa: E402

from velmora import _dataengine as de  # noqa: E402

SIZES = (100, 10_000, 100_000)
QUICK_SIZES = (10, 100)
# Hydration targets hold for batches of this size; smaller batches show the fixed costs.
TARGET_SIZE = 10_000


class Skip(Exception):
    """A benchmark that cannot run here (a peer not installed); reported as a note."""


@dataclass
class Entry:
    section: str
    ratio: object  # timing.Ratio
    ours_peak: int | None = None
    peer_peak: int | None = None


@dataclass
class Run:
    quick: bool
    sizes: tuple
    repeat: int
    entries: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    failures: list = field(default_factory=list)

    def add(self, section, ratio, peaks=None):
        self.entries.append(Entry(section, ratio, *(peaks or (None, None))))

    def calls(self, full):
        """How many calls make one timed sample: fewer in quick mode."""
        return max(1, full // 100) if self.quick else full


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def peak_bytes(fn):
    """Peak traced memory of one call of fn, the result included (it is held until measured)."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak


def project_modules():
    """The benchmark modules beside this file (bench_*.py), in name order."""
    return sorted(p.stem for p in HERE.glob("bench_*.py"))


def helper_rows(run, module_name, section):
    """The rows of a benchmark module of the project, or None when it is absent or cannot run.

    Each module exposes run(quick=False) -> list[Ratio].
    """
    if module_name not in project_modules():
        return None
    try:
        module = importlib.import_module(module_name)
        rows = module.run(quick=run.quick)
    except ImportError as e:
        # A module whose peer is not installed: the built-in rows of its section stand in.
        run.notes.append(f"{module_name}: {e}; built-in rows used where there are some")
        return None
    for r in rows:
        run.add(section, r)
    return rows


def bench_other_modules(run):
    """Benchmark modules that no section below knows by name: their rows as they come."""
    for name in project_modules():
        if name not in KNOWN_MODULES:
            helper_rows(run, name, name.removeprefix("bench_"))


# --------------------------------------------------------------------------------------------
# Module calls


UUID_TEXT = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"


def bench_foundation(run):
    rows = helper_rows(run, "bench_foundation", "foundation") or []
    names = " ".join(r.name for r in rows)
    if "noop" not in names:
        # Both are called straight from the timing loop: no wrapper on either side.
        run.add("foundation", compare("noop() vs sys.getrecursionlimit()", de.noop,
                                      sys.getrecursionlimit, run.calls(200_000), run.repeat,
                                      target="<= 1.5x its cost", check=lambda s: s >= 1 / 1.5))
    if "uuid" not in names:
        ours = functools.partial(de.uuid_from_string, UUID_TEXT)
        peer = functools.partial(uuid.UUID, UUID_TEXT)
        assert ours() == peer()
        run.add("foundation", compare("uuid_from_string(s) vs uuid.UUID(s)", ours, peer,
                                      run.calls(100_000), run.repeat, target=">= 8x faster",
                                      check=lambda s: s >= 8))


# --------------------------------------------------------------------------------------------
# Row hydration


class MixedBook(dl.Model):
    id = dl.IntegerColumn()
    title = dl.TextColumn()
    author = dl.ForeignKey("Author")
    published_at = dl.DateTimeColumn()
    price = dl.DecimalColumn()
    ref = dl.UUIDColumn()
    meta = dl.JSONColumn()
    subtitle = dl.TextColumn(null=True)


class PlainBook(dl.Model):
    id = dl.IntegerColumn()
    author_id = dl.IntegerColumn()
    title = dl.TextColumn()
    pages = dl.IntegerColumn()
    isbn = dl.TextColumn()
    year = dl.IntegerColumn()
    lang = dl.TextColumn()
    copies = dl.IntegerColumn()


def mixed_rows(n, rng):
    base = dt.datetime(2020, 1, 1)
    return [{
        "id": i,
        "title": f"Book number {i}",
        "author_id": rng.randrange(1, 1000),
        "published_at": (base + dt.timedelta(seconds=rng.randrange(10**8))).isoformat(),
        "price": f"{rng.randrange(100, 100_000) / 100:.2f}",
        "ref": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
        "meta": json.dumps({"tags": rng.sample(["a", "b", "c", "d"], 2)}),
        "subtitle": None if i % 3 == 0 else f"Part {i % 7}",
    } for i in range(1, n + 1)]


def plain_rows(n, rng):
    return [{
        "id": i, "author_id": rng.randrange(1, 1000), "title": f"Book number {i}",
        "pages": rng.randrange(40, 1200), "isbn": f"978{rng.randrange(10**9, 10**10)}",
        "year": rng.randrange(1900, 2025), "lang": rng.choice(["en", "de", "fr"]),
        "copies": rng.randrange(10_000),
    } for i in range(1, n + 1)]


TABLES = {
    "mixed": (MixedBook, mixed_rows, ">= 4x faster", 4),
    "INT/STR": (PlainBook, plain_rows, ">= 8x faster", 8),
}


def django_peer(run):
    """Per-table callables that hydrate the same rows through Django, or None (not installed)."""
    django = optional("django")
    if django is None:
        run.notes.append("django not installed: the Django from_db rows are skipped")
        return None
    from django.conf import settings

    if not settings.configured:
        # An in-memory database that is never opened: only the model layer is exercised.
        settings.configure(
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=[], USE_TZ=False)
        django.setup()
    from django.db import connections, models

    class DjAuthor(models.Model):
        name = models.CharField(max_length=100)
        Meta = type("Meta", (), {"app_label": "velmora_bench"})

    mixed = type("DjMixedBook", (models.Model,), {
        "__module__": __name__,
        "title": models.CharField(max_length=200),
        "author": models.ForeignKey(DjAuthor, on_delete=models.CASCADE),
        "published_at": models.DateTimeField(),
        "price": models.DecimalField(max_digits=8, decimal_places=2),
        "ref": models.UUIDField(),
        "meta": models.JSONField(),
        "subtitle": models.CharField(max_length=200, null=True),
        "Meta": type("Meta", (), {"app_label": "velmora_bench"}),
    })
    plain = type("DjPlainBook", (models.Model,), {
        "__module__": __name__,
        "author_id": models.IntegerField(),
        "title": models.CharField(max_length=200),
        "pages": models.IntegerField(),
        "isbn": models.CharField(max_length=20),
        "year": models.IntegerField(),
        "lang": models.CharField(max_length=5),
        "copies": models.IntegerField(),
        "Meta": type("Meta", (), {"app_label": "velmora_bench"}),
    })
    connection = connections["default"]

    def make(model, keys):
        fields = model._meta.concrete_fields
        names = [f.attname for f in fields]
        converters = []
        for pos, f in enumerate(fields):
            col = f.get_col(model._meta.db_table)
            if isinstance(f, models.DecimalField):
                # The SQLite backend's decimal converter expects floats; this text goes through
                # the field's own parser, as a text-storing backend would do it.
                convs = [lambda v, _e, _c, f=f: None if v is None else f.to_python(v)]
            else:
                convs = connection.ops.get_db_converters(col) + f.get_db_converters(connection)
            if convs:
                converters.append((pos, convs, col))
        from_db = model.from_db

        def hydrate(rows):
            # What Django's model iterable does per row: the converters, then from_db.
            out = []
            for row in rows:
                if converters:
                    row = list(row)
                    for pos, convs, col in converters:
                        value = row[pos]
                        for convert in convs:
                            value = convert(value, col, connection)
                        row[pos] = value
                out.append(from_db("default", names, row))
            return out

        return keys, hydrate

    return {
        "mixed": make(mixed, ["id", "title", "author_id", "published_at", "price", "ref", "meta",
                              "subtitle"]),
        "INT/STR": make(plain, ["id", "author_id", "title", "pages", "isbn", "year", "lang",
                                "copies"]),
    }


def bench_hydration(run):
    helper_rows(run, "bench_hydration", "hydration")
    djangos = django_peer(run)
    section = "hydration by batch size, with memory and Django"
    for table, (model, make_rows, target, factor) in TABLES.items():
        for n in run.sizes:
            rows = make_rows(n, random.Random(n))
            native = model.hydrate_native(rows)
            if native is None:
                run.failures.append(f"RowPlan.execute declined the {table} table")
                continue
            for a, b in zip(native[:200], model.hydrate_python(rows[:200])):
                d = dl.instance_difference(a, b)
                if d:
                    run.failures.append(f"{table} table: native and Python differ: {d}")
                    break
            del native
            number = max(1, run.calls(20_000) // n)
            sized_target = target if n == TARGET_SIZE else ""
            ours = functools.partial(model.hydrate_native, rows)
            peer = functools.partial(model.hydrate_python, rows)
            r = compare(f"RowPlan.execute vs Python loop, {table}, {n:,} rows", ours, peer,
                        number, run.repeat, target=sized_target,
                        check=(lambda s, f=factor: s >= f) if sized_target else None)
            run.add(section, r, (peak_bytes(ours), peak_bytes(peer)))
            if djangos is not None:
                keys, django_hydrate = djangos[table]
                tuples = [tuple(row[k] for k in keys) for row in rows]
                peer = functools.partial(django_hydrate, tuples)
                r = compare(f"RowPlan.execute vs Django from_db, {table}, {n:,} rows", ours,
                            peer, number, run.repeat)
                run.add(section, r, (peak_bytes(ours), peak_bytes(peer)))


# --------------------------------------------------------------------------------------------
# Payload validation


def _peer_validators(run):
    """(name, accept(payload), reject(payload)) for every peer that is installed."""
    from catalogue import EMAIL, GENRES, BookSubmission, Format

    def python_reject(payload):
        try:
            BookSubmission.validate_python(payload)
        except dl.ValidationError:
            return None
        raise AssertionError("the Python validator accepted an invalid payload")

    peers = [("Python validator", BookSubmission.validate_python, python_reject)]

    pydantic_core = optional("pydantic_core")
    if pydantic_core is None:
        run.notes.append("pydantic-core not installed: its rows are skipped")
    else:
        cs = pydantic_core.core_schema
        author = cs.typed_dict_schema({
            "name": cs.typed_dict_field(cs.str_schema(min_length=1, max_length=100,
                                                      strip_whitespace=True)),
            "email": cs.typed_dict_field(cs.str_schema(max_length=200, pattern=EMAIL.pattern)),
            "born": cs.typed_dict_field(cs.nullable_schema(cs.int_schema(ge=1000, le=2100)),
                                        required=False),
        })
        book = cs.typed_dict_schema({
            "title": cs.typed_dict_field(cs.str_schema(min_length=1, max_length=200)),
            "subtitle": cs.typed_dict_field(cs.nullable_schema(cs.str_schema(max_length=200)),
                                            required=False),
            "pages": cs.typed_dict_field(cs.int_schema(ge=1, le=5000)),
            "rating": cs.typed_dict_field(cs.float_schema(ge=0, le=5)),
            "in_print": cs.typed_dict_field(cs.with_default_schema(cs.bool_schema(),
                                                                   default=True)),
            "published": cs.typed_dict_field(cs.date_schema()),
            "received_at": cs.typed_dict_field(cs.datetime_schema()),
            "ref": cs.typed_dict_field(cs.uuid_schema()),
            "price": cs.typed_dict_field(cs.decimal_schema(max_digits=8, decimal_places=2,
                                                           ge=Decimal(0))),
            "genre": cs.typed_dict_field(cs.literal_schema(sorted(GENRES))),
            "format": cs.typed_dict_field(cs.enum_schema(Format, list(Format), sub_type="str")),
            "tags": cs.typed_dict_field(cs.list_schema(cs.int_schema(), max_length=10)),
            "author": cs.typed_dict_field(author),
        })
        validator = pydantic_core.SchemaValidator(book)

        def pydantic_reject(payload):
            try:
                validator.validate_python(payload)
            except pydantic_core.ValidationError:
                return None
            raise AssertionError("pydantic-core accepted an invalid payload")

        peers.append(("pydantic-core", validator.validate_python, pydantic_reject))

    msgspec = optional("msgspec")
    if msgspec is None:
        run.notes.append("msgspec not installed: its rows are skipped")
    else:
        from typing import Annotated, Literal

        M = msgspec.Meta

        class AuthorStruct(msgspec.Struct):
            name: Annotated[str, M(min_length=1, max_length=100)]
            email: Annotated[str, M(max_length=200, pattern=EMAIL.pattern)]
            born: Annotated[int, M(ge=1000, le=2100)] | None = None

        class BookStruct(msgspec.Struct):
            title: Annotated[str, M(min_length=1, max_length=200)]
            pages: Annotated[int, M(ge=1, le=5000)]
            rating: Annotated[float, M(ge=0, le=5)]
            published: dt.date
            received_at: dt.datetime
            ref: uuid.UUID
            price: Decimal  # msgspec has no digit, place or bound constraints for decimals
            genre: Literal["fiction", "history", "poetry", "science", "travel"]
            format: Format
            tags: Annotated[list[int], M(max_length=10)]
            author: AuthorStruct
            in_print: bool = True
            subtitle: Annotated[str, M(max_length=200)] | None = None

        def msgspec_reject(payload):
            try:
                msgspec.convert(payload, BookStruct)
            except msgspec.ValidationError:
                return None
            raise AssertionError("msgspec accepted an invalid payload")

        peers.append(("msgspec", lambda p: msgspec.convert(p, BookStruct), msgspec_reject))
    return peers


def bench_validation(run):
    helper_rows(run, "bench_validation", "validation")
    # The demo's submission, against every peer on both paths, whatever the module above covers.
    section = "validation of the demo's submission (13 fields, a nested author)"
    from catalogue import SEED, BookSubmission, _valid_payload

    payload = _valid_payload(random.Random(SEED))
    invalid = dict(payload, title=42)  # the first field is wrong: the cheapest decline
    plan = BookSubmission._plan
    accepted = plan.execute(payload)
    if accepted is None:
        # A plan that declines a plain valid payload declines everything: timing it would
        # only measure the decline.
        run.notes.append("FieldPlan.execute declines the plain valid payload: validation rows "
                         "are not measured")
        return
    d = dl.first_difference(accepted, BookSubmission.validate_python(payload))
    if d:
        run.failures.append(f"FieldPlan.execute differs from the Python validator: {d}")
        return
    if plan.execute(invalid) is not None:
        run.failures.append("FieldPlan.execute accepted a payload whose first field is invalid")
        return
    number = run.calls(20_000)
    ours_accept = functools.partial(plan.execute, payload)
    ours_decline = functools.partial(plan.execute, invalid)
    for name, accept, reject in _peer_validators(run):
        target, check = ((">= 5x faster", lambda s: s >= 5) if name == "Python validator"
                         else ("faster", lambda s: s > 1))
        run.add(section, compare(f"FieldPlan.execute vs {name}, accept", ours_accept,
                                 functools.partial(accept, payload), number, run.repeat,
                                 target=target, check=check))
        run.add(section, compare(f"FieldPlan.execute vs {name}, decline", ours_decline,
                                 functools.partial(reject, invalid), number, run.repeat))
    run.add(section, compare("FieldPlan.execute decline vs its accept", ours_decline,
                             ours_accept, number, run.repeat, target="decline cheaper",
                             check=lambda s: s > 1))


KNOWN_MODULES = ("bench_foundation", "bench_hydration", "bench_validation")


# --------------------------------------------------------------------------------------------
# Output


def _time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f}{unit}"
    return f"{seconds / 1e-9:7.1f}ns"


def _size(n):
    if n is None:
        return ""
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:.1f}{unit}"
    return f"{n}B"


def render(run):
    width = max([62] + [len(e.ratio.name) + 2 for e in run.entries])
    head = (f"{'benchmark':{width}} {'ours':>9} {'peer':>9} {'speed-up':>9} {'spread':>7} "
            f"{'peak ours / peer':>19}  target")
    lines = [head, "-" * len(head)]
    section = None
    for e in run.entries:
        if e.section != section:
            section = e.section
            lines.append(section)
        r = e.ratio
        met = "" if r.met is None else (" met" if r.met else " MISSED")
        peaks = f"{_size(e.ours_peak)} / {_size(e.peer_peak)}" if e.ours_peak is not None else ""
        lines.append(f"  {r.name:{width - 2}} {_time(r.ours):>9} {_time(r.peer):>9} "
                     f"{r.speedup:8.2f}x {r.spread * 100:6.1f}% {peaks:>19}  {r.target}{met}")
    for note in run.notes:
        lines.append(f"note: {note}")
    for failure in run.failures:
        lines.append(f"FAILED: {failure}")
    return "\n".join(lines)


def chart(run, path):
    try:
        import matplotlib
    except ImportError:
        run.notes.append("matplotlib not installed: no chart")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    entries = run.entries
    names = [f"{e.section}: {e.ratio.name}" for e in entries]
    speedups = [e.ratio.speedup for e in entries]
    colours = ["#888888" if e.ratio.met is None else ("#2e8b57" if e.ratio.met else "#c0392b")
               for e in entries]
    # The spread is relative to the median ratio; drawn as a bar of that width around it.
    errors = [e.ratio.spread * e.ratio.speedup / 2 for e in entries]
    fig, ax = plt.subplots(figsize=(11, 0.32 * len(entries) + 1.5))
    ax.barh(range(len(entries)), speedups, xerr=errors, color=colours, capsize=2)
    ax.set_yticks(range(len(entries)), names, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("speed-up over the peer (peer time / our time, median; log scale)")
    ax.set_title("velmora._dataengine against its peers: green met, red missed, grey no target",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


def parse_args(argv):
    p = argparse.ArgumentParser(description="Run every benchmark; print and save one table.")
    p.add_argument("--quick", action="store_true",
                   help="small sizes and few repeats: checks that everything runs")
    p.add_argument("--sizes", help="row counts for the hydration rows, comma-separated "
                   f"(default {','.join(map(str, SIZES))}; quick: "
                   f"{','.join(map(str, QUICK_SIZES))})")
    p.add_argument("--repeat", type=int, help="timed repeats per figure (default 7; quick: 3)")
    p.add_argument("--out", default=str(HERE / "results"),
                   help="folder for bench.txt and bench.png (default bench/results)")
    args = p.parse_args(argv)
    try:
        sizes = tuple(int(s) for s in args.sizes.split(",")) if args.sizes else None
    except ValueError:
        p.error(f"--sizes: not a list of whole numbers: {args.sizes!r}")
    if sizes and min(sizes) < 1:
        p.error("--sizes: every size must be at least 1")
    args.sizes = sizes or (QUICK_SIZES if args.quick else SIZES)
    args.repeat = args.repeat or (3 if args.quick else 7)
    return args


def main(argv=None):
    args = parse_args(argv)
    run = Run(args.quick, args.sizes, args.repeat)
    started = time.time()
    for section in (bench_foundation, bench_hydration, bench_validation, bench_other_modules):
        try:
            section(run)
        except Exception:
            run.failures.append(f"{section.__name__}: {traceback.format_exc().strip()}")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    png = chart(run, out / "bench.png") if run.entries else None
    header = (f"velmora._dataengine benchmarks, {dt.datetime.now():%Y-%m-%d %H:%M}, "
              f"Python {platform.python_version()} on {platform.machine()}, "
              f"{'quick' if run.quick else 'full'} run in {time.time() - started:.0f} s\n"
              "speed-up = peer time / our time (median of repeats, interleaved); "
              "spread = (max - min) / median of the per-repeat ratios\n")
    table = header + "\n" + render(run) + "\n"
    print(table)
    (out / "bench.txt").write_text(table)
    print(f"written: {out / 'bench.txt'}" + (f", {png}" if png else ""))
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
