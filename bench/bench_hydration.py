"""Row hydration: RowPlan.execute against the pure-Python loop a framework runs for the same result.

Two tables of 8 columns, each figure a ratio measured in the same run:
- mixed: int id, str, int foreign key wrapped by a placeholder, ISO date-time text, decimal
  text, UUID text, JSON text, and a nullable date column that is None in every other row
  (target: at least 4x faster);
- INT/STR only, where no value needs converting (target: at least 8x faster).

The Python side is the idiomatic loop: cls.__new__(cls), each value converted by the column's
converter, stored into __dict__ and into a snapshot dict that becomes _original_values. Both
sides are checked to build the same instances before anything is timed.
"""

import datetime
import decimal
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import Ratio, compare, report  # noqa: E402

from velmora import _dataengine as de  # noqa: E402

T = de.TypeCode
FK = de.ColumnFlags.FK_WRAP
NULLABLE = de.ColumnFlags.NULLABLE


class Book:
    pass


class RelatedNotLoaded:
    """The framework's stand-in for a related row that has not been fetched."""

    __slots__ = ("pk", "field_name", "owner_model_name")

    def __init__(self, pk, *, field_name, owner_model_name):
        self.pk = pk
        self.field_name = field_name
        self.owner_model_name = owner_model_name

    def __eq__(self, other):
        return (type(other) is RelatedNotLoaded and self.pk == other.pk
                and self.field_name == other.field_name
                and self.owner_model_name == other.owner_model_name)


# --- the framework's Python converters, one per type code that needs one -----------------------


def _blank(text):
    return not text.strip()


def to_datetime(v):
    if isinstance(v, datetime.datetime):
        return v
    if type(v) is str:
        return None if _blank(v) else datetime.datetime.fromisoformat(v)
    return v


def to_date(v):
    if isinstance(v, datetime.date):
        return v
    if type(v) is str:
        return None if _blank(v) else datetime.date.fromisoformat(v)
    return v


def to_decimal(v):
    if type(v) is str and _blank(v):
        return None
    return decimal.Decimal(str(v))


def to_uuid(v):
    if type(v) is uuid.UUID:
        return v
    return None if _blank(v) else uuid.UUID(v)


def to_json(v):
    if isinstance(v, (str, bytes)):
        try:
            return json.loads(v)
        except ValueError:
            return v
    return v


def python_hydrate(rows, cls, columns, placeholder, model_name):
    """columns: (key, attr, converter or None, wrapped) per column."""
    out = []
    new = cls.__new__
    for row in rows:
        obj = new(cls)
        d = obj.__dict__
        snapshot = {}
        for key, attr, conv, wrapped in columns:
            value = row[key]
            if value is not None:
                if conv is not None:
                    value = conv(value)
                if wrapped:
                    value = placeholder(value, field_name=attr, owner_model_name=model_name)
            d[attr] = value
            snapshot[attr] = value
        obj._original_values = snapshot
        out.append(obj)
    return out


CONVERTERS = {T.INT: None, T.STR: None, T.DATETIME: to_datetime, T.DATE: to_date,
              T.DECIMAL: to_decimal, T.UUID: to_uuid, T.JSON: to_json}

MIXED = [
    ("id", "id", T.INT, 0),
    ("title", "title", T.STR, 0),
    ("author_id", "author", T.INT, FK),
    ("created_at", "created_at", T.DATETIME, 0),
    ("price", "price", T.DECIMAL, 0),
    ("ref", "ref", T.UUID, 0),
    ("meta", "meta", T.JSON, 0),
    ("published_on", "published_on", T.DATE, NULLABLE),
]

INT_STR = [(f"c{i}", f"c{i}", T.INT if i % 2 == 0 else T.STR, 0) for i in range(8)]


def driver_names(columns):
    """Column names as a database driver hands them over: one tuple per query, equal to the
    plan's keys but not the same objects."""
    return tuple(key.encode().decode() for key, _, _, _ in columns)


def mixed_rows(n):
    names = driver_names(MIXED)
    return [dict(zip(names, (
        i,
        f"Book number {i}",
        i % 97,
        f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:07",
        f"{i % 1000}.{i % 100:02d}",
        str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) % (1 << 128))),
        f'{{"tags": ["t{i % 5}", "x"], "pages": {100 + i % 400}}}',
        None if i % 2 else f"20{10 + i % 15}-0{1 + i % 9}-1{i % 10}",
    ))) for i in range(n)]


def int_str_rows(n):
    names = driver_names(INT_STR)
    return [dict(zip(names, (i * 8 + j if j % 2 == 0 else f"value {i}-{j}" for j in range(8))))
            for i in range(n)]


def build(columns):
    plan = de.RowPlan()
    plan.set_model(Book, RelatedNotLoaded, "Book")
    for column in columns:
        plan.add(*column)
    py_columns = [(key, attr, CONVERTERS[code], bool(flags & FK))
                  for key, attr, code, flags in columns]
    return plan, py_columns


def same_instances(native, python):
    return len(native) == len(python) and all(
        type(a) is type(b) and vars(a) == vars(b)
        and [type(v) for v in vars(a).values()] == [type(v) for v in vars(b).values()]
        for a, b in zip(native, python))


def run(quick=False, sizes=(10_000,)) -> list[Ratio]:
    repeat = 3 if quick else 7
    results = []
    tables = [("mixed", MIXED, mixed_rows, 4), ("INT/STR", INT_STR, int_str_rows, 8)]
    for size in sizes:
        n = max(size // 10, 1) if quick else size
        for label, columns, make_rows, target in tables:
            plan, py_columns = build(columns)
            rows = make_rows(n)
            native = plan.execute(rows)
            python = python_hydrate(rows, Book, py_columns, RelatedNotLoaded, "Book")
            assert native is not None and same_instances(native, python), label
            del native, python
            results.append(compare(
                f"RowPlan.execute vs Python loop, {n} rows x 8 {label}",
                lambda plan=plan, rows=rows: plan.execute(rows),
                lambda rows=rows, cols=py_columns: python_hydrate(
                    rows, Book, cols, RelatedNotLoaded, "Book"),
                number=1 if n >= 5000 else max(5000 // n, 1),
                repeat=repeat,
                target=f">= {target}x faster",
                check=lambda speedup, target=target: speedup >= target,
            ))
    return results


if __name__ == "__main__":
    report(run(quick="--quick" in sys.argv))
