"""End-to-end demo: a catalogue in SQLite, hydrated and validated through the native plans.

Builds a database of authors and books, reads it back in batches through `RowPlan` and sends a
stream of incoming submissions through `FieldPlan`, falling back to the Python path whenever a
plan declines. Every native result is checked against the Python path for the same input; any
difference stops the run with exit status 1.
"""

import argparse
import json
import os
import sqlite3
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field

from catalogue import SCHEMA_SQL, Author, Book, BookSubmission, author_rows, book_rows, payloads
from datalayer import RelatedNotLoaded, ValidationError, first_difference, instance_difference

PROG = "demo.py"
MARKER_TABLE = "velmora_demo"


class DemoError(Exception):
    """A problem the user can act on: reported on one line, exit status 2."""


class Mismatch(Exception):
    """A native result that differs from the Python path's: exit status 1."""


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def positive(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return n


def parse_args(argv):
    p = OneLineParser(prog=PROG, description=__doc__.splitlines()[0])
    p.add_argument(
        "--db",
        metavar="PATH",
        help="SQLite file to build the catalogue in (default: a temporary folder)",
    )
    p.add_argument(
        "--rows",
        type=positive,
        default=50_000,
        metavar="N",
        help="book rows to make, plus one author per ten books (default: 50000)",
    )
    p.add_argument(
        "--payloads",
        type=positive,
        default=20_000,
        metavar="N",
        help="incoming submissions to validate (default: 20000)",
    )
    p.add_argument(
        "--batch",
        type=positive,
        default=1000,
        metavar="N",
        help="rows fetched and hydrated per batch (default: 1000)",
    )
    return p.parse_args(argv)


class Progress:
    """A one-line bar on a terminal; silent when output goes to a file or a pipe."""

    def __init__(self, total, stream=sys.stdout):
        self.total, self.done, self.stream = max(total, 1), 0, stream
        self.enabled = stream.isatty()
        self.label = ""

    def advance(self, n, label):
        self.done += n
        if self.enabled:
            width = 30
            filled = width * self.done // self.total
            self.stream.write(
                f"\r  {label:<22} [{'#' * filled}{'.' * (width - filled)}] "
                f"{100 * self.done // self.total:3d}%"
            )
            self.stream.flush()

    def close(self):
        if self.enabled:
            self.stream.write("\r" + " " * 64 + "\r")
            self.stream.flush()


# --------------------------------------------------------------------------------------------
# The database


def open_database(path):
    """A connection to an empty or earlier demo database at path; DemoError if it is neither."""
    if os.path.isdir(path):
        raise DemoError(f"--db {path}: is a directory")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise DemoError(f"--db {path}: folder {parent} does not exist")
    try:
        conn = sqlite3.connect(path)
        tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    except sqlite3.Error as e:
        raise DemoError(f"--db {path}: {e}") from None
    if tables and MARKER_TABLE not in tables:
        conn.close()
        raise DemoError(f"--db {path}: holds other tables; refusing to overwrite them")
    return conn


def build_database(conn, n_books):
    n_authors = max(1, n_books // 10)
    with conn:
        conn.executescript(
            f"DROP TABLE IF EXISTS books; DROP TABLE IF EXISTS authors; "
            f"DROP TABLE IF EXISTS {MARKER_TABLE};"
        )
        conn.executescript(SCHEMA_SQL)
        conn.execute(f"CREATE TABLE {MARKER_TABLE} (made_by TEXT)")
        conn.execute(f"INSERT INTO {MARKER_TABLE} VALUES ('velmora demo')")
        conn.executemany("INSERT INTO authors VALUES (?, ?, ?, ?, ?, ?, ?)", author_rows(n_authors))
        conn.executemany(
            "INSERT INTO books VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", book_rows(n_books, n_authors)
        )
    return n_authors, n_books


# --------------------------------------------------------------------------------------------
# Hydration


@dataclass
class HydrationStats:
    rows: int = 0
    batches: int = 0
    native_batches: int = 0
    native_rows: int = 0
    native_time: float = 0.0  # native execute on the batches it handled
    python_time_same: float = 0.0  # the Python path on those same batches
    framework_time: float = 0.0  # native, plus the Python path after every decline
    python_time: float = 0.0  # the Python path on every batch
    # Why batches fell back, by model: what the plans' explain() says, counted by its summary.
    fallbacks: dict = field(default_factory=dict)
    planted: int = 0  # batches holding a price that the legacy import wrote in Arabic-Indic digits


def planted_price(rows):
    return any(isinstance(r.get("price"), str) and not r["price"].isascii() for r in rows)


def hydrate_table(conn, model, batch_size, stats, progress):
    columns = model.column_names()
    cur = conn.execute(f"SELECT {', '.join(columns)} FROM {model.table} ORDER BY id")
    cur.row_factory = lambda _cursor, row: dict(zip(columns, row))
    clock = time.perf_counter
    offset = 0
    while rows := cur.fetchmany(batch_size):
        # Alternate which path runs first, so that neither always finds the caches warm.
        native_first = stats.batches % 2 == 0
        if not native_first:
            RelatedNotLoaded.calls = python_calls = []
            t0 = clock()
            expected = model.hydrate_python(rows)
            python_time = clock() - t0
        RelatedNotLoaded.calls = native_calls = []
        t0 = clock()
        native = model.hydrate_native(rows)
        native_time = clock() - t0
        if native_first:
            RelatedNotLoaded.calls = python_calls = []
            t0 = clock()
            expected = model.hydrate_python(rows)
            python_time = clock() - t0
        RelatedNotLoaded.calls = None

        stats.rows += len(rows)
        stats.batches += 1
        stats.python_time += python_time
        stats.planted += planted_price(rows)
        if native is None:
            why = model._row_plan.explain(rows)
            stats.fallbacks.setdefault(model.__name__, Counter())[why.summary] += 1
            stats.framework_time += native_time + python_time
        else:
            stats.native_batches += 1
            stats.native_rows += len(rows)
            stats.native_time += native_time
            stats.python_time_same += python_time
            stats.framework_time += native_time
            check_batch(model, offset, native, expected, native_calls, python_calls)
        offset += len(rows)
        progress.advance(len(rows), f"hydrating {model.table}")


def check_batch(model, offset, native, expected, native_calls, python_calls):
    where = f"{model.__name__} rows {offset + 1}-{offset + len(expected)}"
    if type(native) is not list or len(native) != len(expected):
        raise Mismatch(
            f"{where}: native gave {type(native).__name__} of "
            f"{len(native) if type(native) is list else '?'} items, "
            f"Python {len(expected)}"
        )
    for i, (a, b) in enumerate(zip(native, expected)):
        d = instance_difference(a, b, f"{model.__name__} row {offset + i + 1}")
        if d:
            raise Mismatch(d)
    d = first_difference(native_calls, python_calls, f"{where}: placeholder calls")
    if d:
        raise Mismatch(d)


# --------------------------------------------------------------------------------------------
# Validation


@dataclass
class ValidationStats:
    payloads: int = 0
    accepted: int = 0
    rejected: int = 0
    native: int = 0
    framework_time: float = 0.0  # native execute, plus the Python path after every decline
    python_time: float = 0.0  # the Python path on every payload
    native_time_same: float = 0.0  # native execute on the payloads it handled
    python_time_same: float = 0.0  # the Python path on those same payloads
    fallbacks: Counter = field(default_factory=Counter)  # explain() summaries of the declines


def python_outcome(schema, body):
    try:
        return schema.validate_body_python(body)
    except ValidationError as e:
        return e


def validate_stream(schema, stream, stats, progress, chunk=500):
    clock = time.perf_counter
    # Submissions arrive as request bodies: JSON bytes, validated straight from the text.
    execute = schema.validate_body
    handled = []
    for start in range(0, len(stream), chunk):
        part = stream[start : start + chunk]
        # Alternate which path runs first, so that neither always finds the caches warm.
        native_first = (start // chunk) % 2 == 0
        if not native_first:
            t0 = clock()
            expected = [python_outcome(schema, p) for p in part]
            python_time = clock() - t0
        t0 = clock()
        native = [execute(p) for p in part]
        # What the framework does after each decline; kept, as the reference results are.
        served = [
            got if got is not None else python_outcome(schema, p) for p, got in zip(part, native)
        ]
        framework_time = clock() - t0
        if native_first:
            t0 = clock()
            expected = [python_outcome(schema, p) for p in part]
            python_time = clock() - t0
        stats.framework_time += framework_time
        stats.python_time += python_time
        del served

        for i, (p, got, want) in enumerate(zip(part, native, expected)):
            stats.payloads += 1
            if isinstance(want, ValidationError):
                stats.rejected += 1
            else:
                stats.accepted += 1
            if got is None:
                stats.fallbacks[schema._plan.explain_json(p).summary] += 1
                continue
            stats.native += 1
            handled.append(p)
            where = f"payload {start + i + 1}"
            if isinstance(want, ValidationError):
                raise Mismatch(f"{where}: native accepted it, the Python path rejects it ({want})")
            d = first_difference(got, want, where)
            if d:
                raise Mismatch(d)
        progress.advance(len(part), "validating payloads")

    if handled:
        # The handled payloads again, on their own, to time the native path where it applies.
        t0 = clock()
        for p in handled:
            execute(p)
        t1 = clock()
        for p in handled:
            schema.validate_body_python(p)
        t2 = clock()
        stats.native_time_same, stats.python_time_same = t1 - t0, t2 - t1


# --------------------------------------------------------------------------------------------


def _ms(seconds):
    return f"{seconds * 1e3:,.1f} ms"


def _speedup(slow, fast):
    return f"speed-up {slow / fast:.1f}x" if fast > 0 else "speed-up n/a"


def report(where, n_authors, n_books, h, v):
    fell_back = h.batches - h.native_batches
    lines = [
        "Velmora data engine demo",
        f"  database   {where}: {n_authors:,} authors, {n_books:,} books",
        f"  hydrated   {h.rows:,} rows in {h.batches:,} batches: {h.native_batches:,} native, "
        f"{fell_back:,} fell back to Python",
    ]
    if h.native_batches:
        lines.append(
            f"             native {_ms(h.native_time)} vs Python "
            f"{_ms(h.python_time_same)} on the native batches: "
            f"{_speedup(h.python_time_same, h.native_time)}"
        )
    lines.append(
        f"             whole run with fallbacks: {_ms(h.framework_time)} vs Python "
        f"{_ms(h.python_time)}: {_speedup(h.python_time, h.framework_time)}"
    )
    lines.append(
        f"  validated  {v.payloads:,} payloads: {v.accepted:,} accepted, "
        f"{v.rejected:,} rejected; {v.native:,} native, "
        f"{v.payloads - v.native:,} fell back to Python"
    )
    if v.native:
        lines.append(
            f"             native {_ms(v.native_time_same)} vs Python "
            f"{_ms(v.python_time_same)} on the native payloads: "
            f"{_speedup(v.python_time_same, v.native_time_same)}"
        )
    lines.append(
        f"             whole stream with fallbacks: {_ms(v.framework_time)} vs Python "
        f"{_ms(v.python_time)}: {_speedup(v.python_time, v.framework_time)}"
    )
    lines.append(
        f"  checked    every native result equals the Python path's "
        f"({h.native_rows:,} instances, {v.native:,} payloads)"
    )
    lines += fallback_lines(h, v)
    return "\n".join(lines)


def _plural(n, word):
    return f"{n:,} {word}" + ("" if n == 1 else "es" if word.endswith("ch") else "s")


def fallback_lines(h, v, most=4):
    """Why plans fell back, as their explain() tells it, checked against their stats()."""
    lines = []
    for model in (Author, Book):
        counts = h.fallbacks.get(model.__name__, Counter())
        stats = model._row_plan.stats()
        check_stats(model.__name__, stats, sum(counts.values()))
        for summary, n in counts.most_common():
            lines.append(f"{model.__name__}: {_plural(n, 'batch')} fell back: {summary}")
    stats = BookSubmission._plan.stats()
    check_stats("BookSubmission", stats, sum(v.fallbacks.values()))
    shown = v.fallbacks.most_common(most)
    for summary, n in shown:
        lines.append(f"BookSubmission: {_plural(n, 'payload')} fell back: {summary}")
    rest = sum(v.fallbacks.values()) - sum(n for _, n in shown)
    if rest:
        kinds = len(v.fallbacks) - len(shown)
        lines.append(
            f"BookSubmission: {_plural(rest, 'payload')} more, {_plural(kinds, 'other reason')}"
        )
    return [("  fell back  " if i == 0 else "             ") + line for i, line in enumerate(lines)]


def check_stats(name, stats, explained):
    """The plan's own counters agree with the declines the demo saw and explained."""
    declined = sum(stats["declined"].values())
    if stats["raised"] or declined != explained or stats["handled"] + declined != stats["calls"]:
        raise Mismatch(f"{name}: stats() {stats} disagree with {explained:,} explained declines")


def run(args, db_path, where):
    conn = open_database(db_path)
    try:
        try:
            n_authors, n_books = build_database(conn, args.rows)
        except sqlite3.Error as e:
            raise DemoError(f"--db {db_path}: {e}") from None
        # What a client sends: the submission as JSON (dates and times as their ISO text).
        stream = [json.dumps(p, default=str).encode() for p in payloads(args.payloads)]
        progress = Progress(n_authors + n_books + len(stream))
        h, v = HydrationStats(), ValidationStats()
        for plan in (Author._row_plan, Book._row_plan, BookSubmission._plan):
            plan.reset_stats()
        try:
            for model in (Author, Book):
                hydrate_table(conn, model, args.batch, h, progress)
            validate_stream(BookSubmission, stream, v, progress)
        finally:
            progress.close()
    finally:
        conn.close()
    # The only batches the row plans leave to Python are those with a planted legacy price.
    fell_back = h.batches - h.native_batches
    if (
        fell_back != h.planted
        or set(h.fallbacks) - {"Book"}
        or any(
            k != "column 'price' (DECIMAL): text is not pure ASCII"
            for k in h.fallbacks.get("Book", ())
        )
    ):
        raise Mismatch(
            f"{fell_back} batches fell back ({dict(h.fallbacks)}), {h.planted} hold a planted price"
        )
    print(report(where, n_authors, n_books, h, v))


def main(argv=None):
    args = parse_args(argv)
    try:
        if args.db is None:
            with tempfile.TemporaryDirectory(prefix="velmora-demo-") as tmp:
                path = os.path.join(tmp, "catalogue.sqlite3")
                run(args, path, f"{path} (temporary)")
        else:
            run(args, args.db, args.db)
    except DemoError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except Mismatch as e:
        print(f"{PROG}: native and Python results differ: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
