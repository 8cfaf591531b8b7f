"""Row hydration: RowPlan.execute against the framework's Python loop and against Django.

Two tables of 8 columns:
- mixed: INT id, STR title, an INT foreign key wrapped by the placeholder, ISO date-time text,
  decimal text, UUID text, JSON text and a nullable STR that is None in every third row;
- INT/STR: 4 INT and 4 STR columns, where no value needs converting.

The Python side is the framework's loop with the framework's converters, both the demo's
(demo/datalayer/models.py): cls.__new__(cls), each value converted by its column's converter,
stored into __dict__ and into a snapshot that becomes _original_values. Blank text is the
engine's own rule: only tab, line feed, vertical tab, form feed, carriage return and space, in
ASCII text. Both sides are checked to build the same instances before anything is timed.
The peer Django is its converters plus Model.from_db (peers.py).

Each table is timed at every batch size with the peak memory of one call on each side; the
targets hold at TARGET_SIZE rows. The growth of the per-row time from GROWTH_SIZES[0] rows to
GROWTH_SIZES[1] is reported beside the Python loop's own growth in the same run.
"""

import datetime
import json
import random
import uuid
from dataclasses import dataclass

import peers
from datalayer.models import (
    DateTimeColumn,
    DecimalColumn,
    IntegerColumn,
    JSONColumn,
    TextColumn,
    UUIDColumn,
    hydrate_rows,
)
from timing import at_least, call, compare, growth, peak_bytes
from velmora import _dataengine as de

T = de.TypeCode
FK = de.ColumnFlags.FK_WRAP
NULLABLE = de.ColumnFlags.NULLABLE

TARGET_SIZE = 10_000
GROWTH_SIZES = (1_000, 100_000)
GROWTH_LIMIT = 1.5


class RelatedNotLoaded:
    """The framework's stand-in for a related row that has not been fetched, as the demo's, but
    without its call log: the loop is timed as the framework runs it, not as the demo checks it."""

    def __init__(self, pk, *, field_name, owner_model_name):
        self.pk = pk
        self.field_name = field_name
        self.owner_model_name = owner_model_name

    def __eq__(self, other):
        if type(other) is not RelatedNotLoaded:
            return NotImplemented
        return (self.pk, self.field_name, self.owner_model_name) == (
            other.pk,
            other.field_name,
            other.owner_model_name,
        )

    def __hash__(self):
        return hash((self.pk, self.field_name, self.owner_model_name))


# The framework's Python converters, one per type code, as its columns declare them.
CONVERTERS = {
    column.code: column.convert
    for column in (
        IntegerColumn,
        TextColumn,
        DateTimeColumn,
        DecimalColumn,
        UUIDColumn,
        JSONColumn,
    )
}


def python_hydrate(rows, cls, columns, model_name):
    """The framework's loop (the demo's), with this module's placeholder, which keeps no log."""
    return hydrate_rows(rows, cls, columns, model_name, RelatedNotLoaded)


# --- the tables --------------------------------------------------------------------------------

MIXED = (
    ("id", "id", T.INT, 0),
    ("title", "title", T.STR, 0),
    ("author_id", "author", T.INT, FK),
    ("published_at", "published_at", T.DATETIME, 0),
    ("price", "price", T.DECIMAL, 0),
    ("ref", "ref", T.UUID, 0),
    ("meta", "meta", T.JSON, 0),
    ("subtitle", "subtitle", T.STR, NULLABLE),
)

INT_STR = (
    ("id", "id", T.INT, 0),
    ("author_id", "author_id", T.INT, 0),
    ("title", "title", T.STR, 0),
    ("pages", "pages", T.INT, 0),
    ("isbn", "isbn", T.STR, 0),
    ("year", "year", T.INT, 0),
    ("lang", "lang", T.STR, 0),
    ("copies", "copies", T.INT, 0),
)


def driver_keys(columns):
    """Column names as a database driver hands them over: one tuple per query, equal to the
    plan's keys but not the same objects."""
    return tuple(key.encode().decode() for key, _, _, _ in columns)


def mixed_values(i, rng):
    base = datetime.datetime(2020, 1, 1)
    return (
        i,
        f"Book number {i}",
        rng.randrange(1, 1000),
        (base + datetime.timedelta(seconds=rng.randrange(10**8))).isoformat(),
        f"{rng.randrange(100, 100_000) / 100:.2f}",
        str(uuid.UUID(int=rng.getrandbits(128), version=4)),
        json.dumps({"tags": rng.sample(["a", "b", "c", "d"], 2)}),
        None if i % 3 == 0 else f"Part {i % 7}",
    )


def int_str_values(i, rng):
    return (
        i,
        rng.randrange(1, 1000),
        f"Book number {i}",
        rng.randrange(40, 1200),
        f"978{rng.randrange(10**9, 10**10)}",
        rng.randrange(1900, 2025),
        rng.choice(["en", "de", "fr"]),
        rng.randrange(10_000),
    )


@dataclass(frozen=True)
class Table:
    label: str
    model: str  # the model class's name
    columns: tuple  # (key, attr, code, flags) per column
    values: object  # values(i, rng) -> one row's values in column order
    target: float  # speed-up over the Python loop at TARGET_SIZE rows

    def rows(self, n, seed=None):
        rng = random.Random(n if seed is None else seed)
        keys = driver_keys(self.columns)
        return [dict(zip(keys, self.values(i, rng))) for i in range(1, n + 1)]


TABLES = (
    Table("mixed", "MixedBook", MIXED, mixed_values, 2.0),
    Table("INT/STR", "PlainBook", INT_STR, int_str_values, 2.2),
)
TABLE = {t.label: t for t in TABLES}


class Hydration:
    """A model class of its own (as each framework model is), bound to a plan and to the loop."""

    def __init__(self, name, columns):
        self.model = type(name, (), {"__module__": __name__})
        self.name = name
        self.plan = de.RowPlan()
        self.plan.set_model(self.model, RelatedNotLoaded, name)
        for column in columns:
            self.plan.add(*column)
        self.loop_columns = tuple(
            (key, attr, CONVERTERS[code], bool(flags & FK)) for key, attr, code, flags in columns
        )

    def python_hydrate(self, rows):
        return python_hydrate(rows, self.model, self.loop_columns, self.name)

    def native(self, rows):
        return call(self.plan.execute, rows)

    def python(self, rows):
        return call(python_hydrate, rows, self.model, self.loop_columns, self.name)

    def tuples(self, rows):
        """execute_tuples on the same values as the driver returns them, one tuple per row."""
        keys = [key for key, *_ in self.loop_columns]
        return call(self.plan.execute_tuples, [tuple(row[k] for k in keys) for row in rows])


def difference(native, python):
    """The first row where the two sides' instances differ, described, or None."""
    if native is None:
        return "RowPlan.execute declined the batch"
    if len(native) != len(python):
        return f"{len(native)} instances != {len(python)}"
    for i, (a, b) in enumerate(zip(native, python)):
        va, vb = vars(a), vars(b)
        if (
            type(a) is not type(b)
            or va != vb
            or list(va) != list(vb)
            or [type(v) for v in va.values()] != [type(v) for v in vb.values()]
        ):
            return f"row {i}: {va!r} != {vb!r}"
    return None


def run(opts):
    s = opts.settings
    timed = {}  # table -> {rows: Ratio against the Python loop}
    for table in TABLES:
        section = f"hydration, {table.label} table ({', '.join(_kinds(table.columns))})"
        h = Hydration(table.model, table.columns)
        django = peers.django_hydrator(table.model, table.columns)
        if django is None:
            opts.note("django not installed: the Django from_db rows are skipped", once=True)
        by_size = timed[table] = {}
        for n in opts.sizes:
            rows = table.rows(n)
            ours, loop = h.native(rows), h.python(rows)
            d = difference(h.plan.execute(rows[:200]), h.python_hydrate(rows[:200]))
            if d:
                opts.fail(f"{table.label} table: native and Python differ: {d}")
                break
            target = at_least(table.target) if n == TARGET_SIZE else None
            r = compare(
                section,
                f"RowPlan.execute vs Python loop, {table.label}, {n:,} rows",
                ours,
                loop,
                s,
                target=target,
            )
            r.ours_peak, r.peer_peak = peak_bytes(*ours), peak_bytes(*loop)
            by_size[n] = r
            yield r
            if n == TARGET_SIZE:
                # explain() runs what execute() runs, and discards the instances.
                yield compare(
                    section,
                    f"RowPlan.execute vs RowPlan.explain, {table.label}, {n:,} rows",
                    ours,
                    call(h.plan.explain, rows),
                    s,
                )
            if django is not None:
                keys, django_hydrate = django
                tuples = [tuple(row[k] for k in keys) for row in rows]
                peer = call(django_hydrate, tuples)
                r = compare(
                    section,
                    f"RowPlan.execute vs Django from_db, {table.label}, {n:,} rows",
                    ours,
                    peer,
                    s,
                )
                r.ours_peak, r.peer_peak = peak_bytes(*ours), peak_bytes(*peer)
                yield r
    for table, by_size in timed.items():
        yield from _growth(table, by_size)


def _growth(table, by_size):
    if set(GROWTH_SIZES) <= set(by_size):
        small, large, limit = *GROWTH_SIZES, GROWTH_LIMIT
    elif len(by_size) >= 2:
        small, large, limit = min(by_size), max(by_size), None
    else:
        return
    yield growth(
        "hydration growth of the per-row time",
        f"RowPlan.execute, {table.label}, {large:,} rows vs {small:,}",
        (small, by_size[small]),
        (large, by_size[large]),
        "Python loop",
        limit,
    )


def _kinds(columns):
    names = {v: k for k, v in vars(T).items() if k.isupper()}
    out = []
    for _key, _attr, code, flags in columns:
        kind = "FK" if flags & FK else names[code]
        out.append(f"nullable {kind}" if flags & NULLABLE else kind)
    if len(set(out)) <= 2:  # "4 INT, 4 STR"
        return [f"{out.count(k)} {k}" for k in dict.fromkeys(out)]
    return out


# --- instruction counts ------------------------------------------------------------------------


def workload(table, side, column=None, rows=TARGET_SIZE, data=None):
    """One call for the instruction counts: (fn, args, rows per call).

    side: "plan", "tuples" (the plan on the same values as tuples) or "python"; column: None
    (the whole table), "-" (no columns: the per-row base) or one column's attribute name (a
    one-column plan); data: the table's rows(rows) if already made."""
    t = TABLE[table]
    if column is None:
        columns = t.columns
    elif column == "-":
        columns = ()
    else:
        columns = tuple(c for c in t.columns if c[1] == column)
        if not columns:
            raise ValueError(f"no column {column!r} in the {table} table")
    h = Hydration(f"{t.model}_{column or 'all'}".replace("-", "none"), columns)
    data = t.rows(rows) if data is None else data
    fn, *args = {"plan": h.native, "tuples": h.tuples, "python": h.python}[side](data)
    return fn, args, len(data)
