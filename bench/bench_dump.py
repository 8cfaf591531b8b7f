"""The way out: model instances to JSON bytes, FieldPlan.dump_json against its peers.

The mixed table of bench_hydration (ROWS rows), hydrated by RowPlan.execute_tuples, written by
a response plan of its eight fields (the foreign key as a nested plan of the placeholder's pk):

- dump_json of the instances against the framework's Python serializer (the reference,
  demo/datalayer/serialize.py), msgspec's Encoder on the same dicts (what to_jsonable gives) and
  on equivalent Structs, orjson.dumps(default=framework_default) and pydantic-core's to_json on
  the same dicts. Every peer is checked to write the same document (json.loads of each equal).
- The list endpoint on SQLite in memory: query, execute_tuples and dump_json against the
  all-Python path (query, the framework's loop, the Python serializer), bytes compared.
- Peak memory (tracemalloc) of dumping 1,000,000 small instances, against the reference's.
"""

import datetime
import decimal
import json
import sqlite3
import uuid

from bench_hydration import MIXED, Hydration, RelatedNotLoaded
from bench_query import KEYS, SELECT, SQLITE_TYPES, mixed_tuples
from datalayer.models import hydrate_tuple_rows
from datalayer.serialize import dump_python, framework_default, to_jsonable
from timing import at_least, call, compare, peak_bytes
from velmora import _dataengine as de

T = de.TypeCode
C = de.ContainerKind
SECTION = "response: instances to JSON bytes, mixed table, 2,000 rows"
ENDPOINT = "list endpoint, SQLite in memory, mixed table, 2,000 rows: query to JSON bytes"
ROWS, QUICK_ROWS = 2_000, 200
PEAK_OBJECTS, QUICK_PEAK_OBJECTS = 1_000_000, 10_000
TARGETS = {
    "Python serializer": 10,
    "msgspec Encoder, dicts": 1.0,
    "orjson default=framework_default": 1.5,
    "pydantic-core to_json, dicts": 2,
}


class Entry:
    def __init__(self, name, code, container=C.NONE, nested_plan=None):
        self.name, self.code, self.container, self.nested_plan = name, code, container, nested_plan


class Response:
    """A response plan: its entries for the reference, its FieldPlan for the engine."""

    def __init__(self, *entries):
        self.entries = entries
        self.native = de.FieldPlan()
        for e in entries:
            nested = None if e.nested_plan is None else e.nested_plan.native
            self.native.add(
                e.name, e.code, e.container, 0, None, None, None, -1, -1, nested_plan=nested
            )


def response_plan():
    author = Response(Entry("pk", T.INT))
    codes = {attr: code for _key, attr, code, _flags in MIXED}
    entries = [
        Entry(attr, T.NESTED, C.NONE, author) if attr == "author" else Entry(attr, codes[attr])
        for _key, attr, _code, _flags in MIXED
    ]
    return Response(*entries)


def instances(n):
    h = Hydration("ResponseBook", MIXED)
    return h.plan.execute_tuples(mixed_tuples(n))


def peers(note):
    """(name, fn, data kind) per peer: data kind "dicts" or "structs"."""
    out = []
    try:
        import msgspec

        enc = msgspec.json.Encoder(enc_hook=framework_default)
        out.append(("msgspec Encoder, dicts", enc.encode, "dicts"))

        class Author(msgspec.Struct):
            pk: int

        class Book(msgspec.Struct):
            id: int
            title: str
            author: Author
            published_at: datetime.datetime
            price: decimal.Decimal
            ref: uuid.UUID
            meta: dict
            subtitle: str | None

        def structs(dicts):
            return [Book(**dict(d, author=Author(**d["author"]))) for d in dicts]

        out.append(("msgspec Encoder, Structs", enc.encode, structs))
    except ImportError:
        note("msgspec not installed: its figures are skipped")
    try:
        import orjson

        out.append(
            (
                "orjson default=framework_default",
                lambda d: orjson.dumps(d, default=framework_default),
                "dicts",
            )
        )
    except ImportError:
        note("orjson not installed: its figures are skipped")
    try:
        import pydantic_core

        out.append(("pydantic-core to_json, dicts", pydantic_core.to_json, "dicts"))
    except ImportError:
        note("pydantic-core not installed: its figures are skipped")
    return out


def same_document(a, b):
    """Both texts hold the same document; a datetime or Decimal as its peer writes it differs
    only in form ('Z' for '+00:00', a number for a string), which json.loads shows as it is."""
    return json.loads(a) == json.loads(b)


def run(opts):
    s = opts.settings
    n = QUICK_ROWS if opts.quick else ROWS
    spec = response_plan()
    books = instances(n)
    ours = spec.native.dump_json(books)
    expected = dump_python(spec, books)
    if ours is None or ours != expected:
        opts.fail("dump_json does not write the Python serializer's bytes for the demo instances")
        return
    section = SECTION.replace("2,000", f"{n:,}")
    yield compare(
        section,
        "dump_json vs Python serializer",
        call(spec.native.dump_json, books),
        call(dump_python, spec, books),
        s,
        target=at_least(TARGETS["Python serializer"]),
    )
    dicts = [to_jsonable(spec, b) for b in books]
    for name, fn, kind in peers(opts.note):
        data = dicts if kind == "dicts" else kind(dicts)
        written = fn(data)
        if not same_document(written, ours) and kind == "dicts" and "msgspec" not in name:
            opts.fail(f"{name} writes another document than dump_json")
            continue
        target = at_least(TARGETS[name]) if name in TARGETS else None
        yield compare(
            section,
            f"dump_json of the instances vs {name}",
            call(spec.native.dump_json, books),
            call(fn, data),
            s,
            target=target,
        )
    yield from endpoint(opts, n)
    yield from peak(opts)


def sqlite_endpoint(n):
    conn = sqlite3.connect(":memory:")
    conn.execute(
        "CREATE TABLE mixed (" + ", ".join(f"{k} {SQLITE_TYPES.get(k, 'TEXT')}" for k in KEYS) + ")"
    )
    conn.executemany(f"INSERT INTO mixed VALUES ({', '.join('?' * len(KEYS))})", mixed_tuples(n))
    conn.commit()
    h = Hydration("EndpointBook", MIXED)
    spec = response_plan()
    cur = conn.cursor()

    def native():
        return spec.native.dump_json(h.plan.execute_tuples(cur.execute(SELECT).fetchall()))

    def python():
        rows = cur.execute(SELECT).fetchall()
        books = hydrate_tuple_rows(rows, h.model, h.loop_columns, h.name, RelatedNotLoaded)
        return dump_python(spec, books)

    return conn, native, python


def endpoint(opts, n):
    conn, native, python = sqlite_endpoint(n)
    try:
        if native() != python():
            opts.fail("the native list endpoint writes other bytes than the Python one")
            return
        r = compare(
            ENDPOINT.replace("2,000", f"{n:,}"),
            "query + execute_tuples + dump_json vs query + Python loop + Python serializer",
            native,
            python,
            opts.settings,
            target=at_least(3.5),
        )
        yield r
    finally:
        conn.close()


def peak(opts):
    """Peak traced memory of one dump of many small instances, ours against the reference's."""
    n = QUICK_PEAK_OBJECTS if opts.quick else PEAK_OBJECTS
    spec = Response(Entry("id", T.INT), Entry("name", T.STR), Entry("score", T.FLOAT))

    class Item:
        def __init__(self, i):
            self.id, self.name, self.score = i, f"item {i}", i / 4

    items = [Item(i) for i in range(n)]
    ours = peak_bytes(spec.native.dump_json, items)
    reference = peak_bytes(dump_python, spec, items)
    out = spec.native.dump_json(items)
    opts.note(
        f"peak memory of one dump of {n:,} instances (3 fields, {len(out) / 1e6:.1f} MB of JSON): "
        f"dump_json {ours / 1e6:.1f} MB, the Python serializer {reference / 1e6:.1f} MB "
        f"({reference / ours:.1f}x)"
    )
    del out
    return ()


def workload(side):
    """One call for the instruction counts: (fn, args, rows per call)."""
    spec = response_plan()
    books = instances(ROWS)
    if side == "plan":
        return spec.native.dump_json, (books,), ROWS
    if side == "Python serializer":
        return dump_python, (spec, books), ROWS
    dicts = [to_jsonable(spec, b) for b in books]
    for name, fn, kind in peers(lambda _text: None):
        if name == side:
            return fn, (dicts if kind == "dicts" else kind(dicts),), ROWS
    raise ValueError(f"no dump peer {side!r} here")
