"""End-to-end demo: a catalogue in SQLite or PostgreSQL, hydrated and validated natively.

Builds a database of authors and books, reads it back in batches through `RowPlan` and sends a
stream of incoming submissions through `FieldPlan`, falling back to the Python path whenever a
plan declines. Each batch is read every way the report compares, from the query to the
instances: the framework's Python loop first, then the plan with rows in each shape the driver
gives. Every native result is checked against the Python path for the same input; any
difference stops the run with exit status 1.
"""

import argparse
import contextlib
import json
import os
import sqlite3
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field

from catalogue import (
    PG_SCHEMA_SQL,
    SCHEMA_SQL,
    Author,
    Book,
    BookSubmission,
    author_rows,
    book_rows,
    payloads,
    pg_author_rows,
    pg_book_rows,
)
from datalayer import (
    ValidationError,
    first_difference,
    instance_difference,
    placeholder_calls,
)
from datalayer.serialize import Response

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
        "--postgres",
        action="store_true",
        help="run on a throwaway PostgreSQL cluster (made, started on a free port, stopped and "
        "removed by the demo) instead of SQLite",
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
    args = p.parse_args(argv)
    if args.postgres and args.db is not None:
        p.error("--db names an SQLite file: not with --postgres")
    return args


class Progress:
    """What the demo is doing, stage by stage: one line per finished stage with its time.

    On a terminal the running stage is a live line with a bar; when output goes to a file or a
    pipe, a plain line every few seconds instead. The lines go to stdout on a terminal, to stderr
    otherwise, so that a piped stdout holds the report alone.
    """

    PLAIN_EVERY = 2.0  # seconds between the plain lines of a long stage
    LIVE_EVERY = 0.1  # seconds between redraws of the live line

    def __init__(self, stream=None):
        self.stream = stream or (sys.stdout if sys.stdout.isatty() else sys.stderr)
        self.live = self.stream.isatty()

    def write(self, text):
        self.stream.write(text)
        self.stream.flush()

    @contextlib.contextmanager
    def stage(self, label, total=None, unit="rows"):
        """A stage: `with progress.stage("hydrate books", n) as s: ... s.advance(k) ...`; the
        line says `s.detail` when set. A stage that raises leaves no line."""
        stage = Stage(self, label, total, unit)
        if self.live:
            stage.draw()
        try:
            yield stage
        except BaseException:
            stage.clear()
            raise
        stage.finish()


class Stage:
    def __init__(self, progress, label, total, unit):
        self.progress, self.label, self.total, self.unit = progress, label, total, unit
        self.done = 0
        self.detail = f"{total:,} {unit}" if total is not None else ""
        self.started = self.drawn = time.perf_counter()

    def advance(self, n):
        self.done += n
        now = time.perf_counter()
        every = Progress.LIVE_EVERY if self.progress.live else Progress.PLAIN_EVERY
        if self.done == self.total:
            if self.progress.live:  # the bar at 100% before the stage's line
                self.draw()
        elif now - self.drawn >= every:
            self.drawn = now
            self.draw()

    def _count(self):
        if self.total is None:
            return ""
        return f"{self.done:,} of {self.total:,} {self.unit}"

    def draw(self):
        elapsed = time.perf_counter() - self.started
        if self.progress.live:
            bar = ""
            if self.total:
                width = 30
                filled = width * min(self.done, self.total) // self.total
                bar = (
                    f" [{'#' * filled}{'.' * (width - filled)}] {100 * self.done // self.total:3d}%"
                )
            self.progress.write(f"\r\x1b[K  {self.label}{bar} {self._count()}")
        elif self.total is not None:
            self.progress.write(f"  {self.label}: {self._count()} ({elapsed:.1f} s)\n")

    def clear(self):
        if self.progress.live:
            self.progress.write("\r\x1b[K")

    def finish(self):
        elapsed = time.perf_counter() - self.started
        self.clear()
        detail = f": {self.detail}" if self.detail else ""
        self.progress.write(f"  {self.label}{detail} ({elapsed:.1f} s)\n")


# --------------------------------------------------------------------------------------------
# The databases: each builds the catalogue and offers its ways from the query to the instances


@dataclass
class Way:
    """One way from the query to the instances: how a batch's rows are fetched (and in which
    shape), and how they are hydrated. A way with a plan falls back to the Python path on the
    same rows when the plan declines the batch."""

    label: str
    fetch: Callable  # (model, low, high) -> the rows of ids low+1 to high, in this way's shape
    hydrate: Callable  # (model, rows) -> the instances, or None when the plan declines
    fallback: Callable | None = None  # (model, rows) -> the Python path's instances
    explain: Callable | None = None  # (model, rows) -> the plan's Decline for a declined batch


def _select(model):
    return f"SELECT {', '.join(model.column_names())} FROM {model.table}"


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


class SQLiteCatalogue:
    """The catalogue in an SQLite file, read through the standard library's driver."""

    def __init__(self, path, where):
        self.path, self.where = path, where
        self.conn = None

    def __enter__(self):
        self.conn = open_database(self.path)
        return self

    def __exit__(self, *exc):
        self.conn.close()

    def build(self, n_books, stage):
        n_authors = max(1, n_books // 10)
        try:
            with self.conn:
                self.conn.executescript(
                    f"DROP TABLE IF EXISTS books; DROP TABLE IF EXISTS authors; "
                    f"DROP TABLE IF EXISTS {MARKER_TABLE};"
                )
                self.conn.executescript(SCHEMA_SQL)
                self.conn.execute(f"CREATE TABLE {MARKER_TABLE} (made_by TEXT)")
                self.conn.execute(f"INSERT INTO {MARKER_TABLE} VALUES ('velmora demo')")
                self.conn.executemany(
                    "INSERT INTO authors VALUES (?, ?, ?, ?, ?, ?, ?)", author_rows(n_authors)
                )
                stage.advance(n_authors)
                self.conn.executemany(
                    "INSERT INTO books VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    book_rows(n_books, n_authors),
                )
                stage.advance(n_books)
        except sqlite3.Error as e:
            raise DemoError(f"--db {self.path}: {e}") from None
        return n_authors, n_books

    def _query(self, model):
        return _select(model) + " WHERE id > ? AND id <= ? ORDER BY id"

    def fetch_tuples(self, model, low, high):
        return self.conn.execute(self._query(model), (low, high)).fetchall()

    def fetch_dicts(self, model, low, high):
        cur = self.conn.cursor()
        keys = model.column_names()
        cur.row_factory = lambda _cursor, row: dict(zip(keys, row))
        return cur.execute(self._query(model), (low, high)).fetchall()

    def ways(self):
        def python_dicts(model, rows):
            return model.hydrate_python(model.dict_rows(rows))

        return [
            Way(
                "dict rows + Python loop", self.fetch_dicts, lambda m, rows: m.hydrate_python(rows)
            ),
            Way(
                "dict rows + execute",
                self.fetch_dicts,
                lambda m, rows: m.hydrate_native(rows),
                lambda m, rows: m.hydrate_python(rows),
                lambda m, rows: m.row_plan().explain(rows),
            ),
            Way(
                "tuples + execute_tuples",
                self.fetch_tuples,
                lambda m, rows: m.hydrate_native_tuples(rows),
                python_dicts,
                lambda m, rows: m.row_plan().explain_tuples(rows),
            ),
        ]

    def loader_lines(self):
        return []


class PostgresCatalogue:
    """The catalogue in a throwaway PostgreSQL cluster, read through psycopg with tuple rows.

    Three ways: the driver converting every value (its default loaders) with the Python loop or
    with the plan, and the plan converting from the server's text, for the types whose text the
    plan reads as the driver would have converted it (datalayer.postgres decides which)."""

    # The session's own settings, which decide how the server writes dates and times.
    SESSION = "-c TimeZone=UTC -c DateStyle=ISO"

    def __init__(self, progress):
        self.progress = progress
        self.cluster = self.conn = None
        self.text_cursors = {}  # model -> a cursor reading the text types as text
        self.loaders = {}  # model -> datalayer.postgres.Loaders

    def __enter__(self):
        try:
            import pgcluster
            import psycopg  # noqa: F401
        except ImportError as e:
            raise DemoError(
                f"--postgres needs psycopg 3: pip install 'psycopg[binary]' ({e})"
            ) from None
        # The cluster is ours from before it starts: whatever interrupts this method (an
        # error, Ctrl-C) stops it here, since no `with` block calls __exit__ for an __enter__
        # that raised. A failed start cleans up after itself.
        self.cluster = cluster = pgcluster.Cluster()
        try:
            with self.progress.stage("start a throwaway PostgreSQL cluster") as stage:
                try:
                    cluster.__enter__()
                except pgcluster.ClusterUnavailable as e:
                    raise DemoError(f"--postgres: {e}") from None
                except pgcluster.ClusterError as e:
                    raise DemoError(f"--postgres: the cluster did not start: {e}") from None
                stage.detail = f"port {cluster.port}, in {cluster.folder}"
            self.where = f"PostgreSQL on 127.0.0.1:{cluster.port} (temporary)"
            self.conn = psycopg.connect(cluster.conninfo, autocommit=True, options=self.SESSION)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.conn is not None:
                self.conn.close()
        finally:
            if self.cluster is not None and self.cluster.folder is not None:
                with self.progress.stage("stop and remove the cluster"):
                    self.cluster.__exit__(None, None, None)

    def build(self, n_books, stage):
        import psycopg

        n_authors = max(1, n_books // 10)
        try:
            with self.conn.transaction():
                self.conn.execute(PG_SCHEMA_SQL)
                with self.conn.cursor() as cur:
                    for model, rows, n in (
                        (Author, pg_author_rows(n_authors), n_authors),
                        (Book, pg_book_rows(n_books, n_authors), n_books),
                    ):
                        columns = ", ".join(model.column_names())
                        with cur.copy(f"COPY {model.table} ({columns}) FROM STDIN") as copy:
                            for row in rows:
                                copy.write_row(row)
                        stage.advance(n)
            self.conn.execute("ANALYZE")
            for model in (Author, Book):
                self._text_cursor(model)
        except psycopg.Error as e:
            raise DemoError(f"--postgres: {e}") from None
        return n_authors, n_books

    def _text_cursor(self, model):
        from datalayer import postgres

        columns = postgres.query_columns(self.conn, _select(model), model.column_codes())
        self.loaders[model] = found = postgres.loaders(self.conn, columns)
        self.text_cursors[model] = found.cursor(self.conn)

    def _query(self, model):
        return _select(model) + " WHERE id > %s AND id <= %s ORDER BY id"

    def fetch_converted(self, model, low, high):
        return self.conn.execute(self._query(model), (low, high)).fetchall()

    def fetch_text(self, model, low, high):
        return self.text_cursors[model].execute(self._query(model), (low, high)).fetchall()

    def ways(self):
        def python_dicts(model, rows):
            return model.hydrate_python(model.dict_rows(rows))

        def plan(model, rows):
            return model.hydrate_native_tuples(rows)

        def explain(model, rows):
            return model.row_plan().explain_tuples(rows)

        return [
            Way(
                "default loaders + Python loop",
                self.fetch_converted,
                lambda m, rows: m.hydrate_python_tuples(rows),
            ),
            Way(
                "default loaders + execute_tuples",
                self.fetch_converted,
                plan,
                python_dicts,
                explain,
            ),
            Way("text loaders + execute_tuples", self.fetch_text, plan, python_dicts, explain),
        ]

    def loader_lines(self):
        lines = []
        for model, found in self.loaders.items():
            text = ", ".join(found.text) or "none"
            kept = "; ".join(f"{name}: {why}" for name, why in found.kept.items()) or "none"
            lines.append(f"{model.__name__}: text for {text}; the driver's loader for {kept}")
        return lines


# --------------------------------------------------------------------------------------------
# Hydration


@dataclass
class WayStats:
    time: float = 0.0  # query to instances on every batch, the Python path after each decline
    time_native: float = 0.0  # the same on the batches that every plan handled
    declined: int = 0
    # Why batches fell back, by model: what the plan's explain() says, counted by its summary.
    fallbacks: dict = field(default_factory=dict)


@dataclass
class HydrationStats:
    ways: list  # the Ways, the first one the Python path that the others are checked against
    rows: int = 0
    batches: int = 0
    native_batches: int = 0  # batches that every plan handled
    checked: int = 0  # instances of a plan compared with the Python path's
    planted: int = 0  # batches holding a price that the legacy import wrote in Arabic-Indic digits
    per_way: list = field(default_factory=list)

    def __post_init__(self):
        self.per_way = [WayStats() for _ in self.ways]


def planted_price(model, rows):
    keys = model.column_names()
    if "price" not in keys or not rows:
        return False
    if type(rows[0]) is dict:
        prices = (r["price"] for r in rows)
    else:
        at = keys.index("price")
        prices = (r[at] for r in rows)
    return any(isinstance(p, str) and not p.isascii() for p in prices)


def time_way(way, model, low, high):
    """(rows, instances, declined, placeholder calls, seconds) of one way on one batch."""
    clock = time.perf_counter
    with placeholder_calls() as calls:
        t0 = clock()
        rows = way.fetch(model, low, high)
        objs = way.hydrate(model, rows)
        declined = objs is None
        if declined:
            objs = way.fallback(model, rows)
        seconds = clock() - t0
    return rows, objs, declined, calls, seconds


def hydrate_table(model, count, batch_size, stats, stage):
    """Every batch of the table, every way; each plan's instances checked against the first
    way's (the Python path)."""
    ways = stats.ways
    for low in range(0, count, batch_size):
        high = min(count, low + batch_size)
        # Rotate which way runs first, so that none always finds the caches warm.
        first = stats.batches % len(ways)
        order = list(range(first, len(ways))) + list(range(first))
        outcome = [None] * len(ways)
        for w in order:
            outcome[w] = time_way(ways[w], model, low, high)

        base_rows, expected, _, base_calls, _ = outcome[0]
        stats.rows += len(base_rows)
        stats.batches += 1
        stats.planted += planted_price(model, base_rows)
        all_native = True
        for way, figures, (rows, objs, declined, calls, seconds) in zip(
            ways, stats.per_way, outcome
        ):
            figures.time += seconds
            if way.fallback is None:
                continue
            if declined:
                all_native = False
                figures.declined += 1
                why = way.explain(model, rows)
                figures.fallbacks.setdefault(model.__name__, Counter())[why.summary] += 1
            else:
                check_batch(model, low, objs, expected, calls, base_calls, way.label)
                stats.checked += len(objs)
        if all_native:
            stats.native_batches += 1
            for figures, (*_, seconds) in zip(stats.per_way, outcome):
                figures.time_native += seconds
        stage.advance(len(base_rows))


def check_batch(model, offset, native, expected, native_calls, python_calls, label):
    where = f"{model.__name__} rows {offset + 1}-{offset + len(expected)}, {label}"
    if type(native) is not list or len(native) != len(expected):
        raise Mismatch(
            f"{where}: native gave {type(native).__name__} of "
            f"{len(native) if type(native) is list else '?'} items, "
            f"Python {len(expected)}"
        )
    for i, (a, b) in enumerate(zip(native, expected)):
        d = instance_difference(a, b, f"{model.__name__} row {offset + i + 1}, {label}")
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


def validate_stream(schema, stream, stats, stage, chunk=500):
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
                stats.fallbacks[schema.field_plan().explain_json(p).summary] += 1
                continue
            stats.native += 1
            handled.append(p)
            where = f"payload {start + i + 1}"
            if isinstance(want, ValidationError):
                raise Mismatch(f"{where}: native accepted it, the Python path rejects it ({want})")
            d = first_difference(got, want, where)
            if d:
                raise Mismatch(d)
        stage.advance(len(part))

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


def _ratio(slow, fast):
    return f"{slow / fast:.2f}x" if fast > 0 else "n/a"


def report(where, n_authors, n_books, h, v, loader_lines=(), r=None):
    fell_back = h.batches - h.native_batches
    lines = [
        "Velmora data engine demo",
        f"  database   {where}: {n_authors:,} authors, {n_books:,} books",
        f"  hydrated   {h.rows:,} rows in {h.batches:,} batches: {h.native_batches:,} native, "
        f"{fell_back:,} fell back to Python",
    ]
    # From the query to the instances, each way beside the first (the Python path).
    width = max(len(w.label) for w in h.ways)
    base = h.per_way[0]
    lines.append(
        f"             {'query to instances':{width}}  {'native batches':>18}  "
        f"{'whole run with fallbacks':>24}"
    )
    for way, figures in zip(h.ways, h.per_way):
        native, whole = ("", "") if figures is base else (
            _ratio(base.time_native, figures.time_native),
            _ratio(base.time, figures.time),
        )  # fmt: skip
        lines.append(
            f"             {way.label:{width}}  {_ms(figures.time_native):>10} {native:>7}  "
            f"{_ms(figures.time):>16} {whole:>7}".rstrip()
        )
    for i, line in enumerate(loader_lines):
        lines.append(("  loaders    " if i == 0 else "             ") + line)
    if r is not None and r.pages:
        lines.append(
            f"  responses  {r.books:,} books as JSON in {r.pages:,} pages ({r.bytes:,} bytes): "
            f"{r.native_pages:,} written natively, {r.pages - r.native_pages:,} fell back to Python"
        )
        lines.append(
            f"             query to JSON bytes: {_ms(r.native_time)} vs Python "
            f"{_ms(r.python_time)}: {_speedup(r.python_time, r.native_time)}; "
            "bytes identical"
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
        f"({h.checked:,} instances, {v.native:,} payloads)"
    )
    lines += fallback_lines(h, v)
    return "\n".join(lines)


def _plural(n, word):
    return f"{n:,} {word}" + ("" if n == 1 else "es" if word.endswith("ch") else "s")


def fallback_lines(h, v, most=4):
    """Why plans fell back, as their explain() tells it, checked against their stats()."""
    lines = []
    primary = h.per_way[-1]  # the plan's way that the framework takes
    for model in (Author, Book):
        explained = sum(sum(f.fallbacks.get(model.__name__, Counter()).values()) for f in h.per_way)
        check_stats(model.__name__, model.row_plan().stats(), explained)
        counts = primary.fallbacks.get(model.__name__, Counter())
        for summary, n in counts.most_common():
            lines.append(f"{model.__name__}: {_plural(n, 'batch')} fell back: {summary}")
    stats = BookSubmission.field_plan().stats()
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


PLANTED_DECLINE = "column 'price' (DECIMAL): text is not pure ASCII"


def check_fallbacks(h):
    """The only batches the row plans leave to Python are those with a planted legacy price."""
    for way, figures in zip(h.ways, h.per_way):
        if way.fallback is None:
            continue
        if (
            figures.declined != h.planted
            or set(figures.fallbacks) - {"Book"}
            or any(k != PLANTED_DECLINE for k in figures.fallbacks.get("Book", ()))
        ):
            raise Mismatch(
                f"{way.label}: {figures.declined} batches fell back ({dict(figures.fallbacks)}), "
                f"{h.planted} hold a planted price"
            )


@dataclass
class ResponseStats:
    """The list endpoint: pages of books from the query to JSON bytes, native beside Python."""

    books: int = 0
    pages: int = 0
    native_pages: int = 0  # written by dump_json; the others by the Python serializer
    native_time: float = 0.0  # query, the plan's way to instances, dump_json (with fallbacks)
    python_time: float = 0.0  # query, the Python loop, the Python serializer
    bytes: int = 0


def body_difference(body, expected):
    """Where two JSON bodies of a list of objects first differ, said for a reader."""
    try:
        got, want = json.loads(body), json.loads(expected)
    except ValueError:
        return f"the bodies differ ({len(body):,} and {len(expected):,} bytes)"
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            keys = [k for k in dict.fromkeys([*a, *b]) if a.get(k) != b.get(k)]
            return f"the bodies differ at [{i}].{keys[0]}: {a.get(keys[0])!r} != {b.get(keys[0])!r}"
    return f"the bodies differ ({len(got):,} and {len(want):,} objects, or their key order)"


def list_endpoint(model, response, ways, count, page_size, stats, stage):
    """Every page of the table as a list endpoint answers it, the framework's way (the plan's
    way to instances, then dump_json, each falling back to Python) beside the all-Python way;
    the two bodies must be the same bytes."""
    python_way, native_way = ways[0], ways[-1]
    clock = time.perf_counter
    for low in range(0, count, page_size):
        high = min(count, low + page_size)
        # Alternate which runs first, so that neither always finds the caches warm.
        runs = []
        for way in (python_way, native_way) if stats.pages % 2 == 0 else (native_way, python_way):
            t0 = clock()
            rows = way.fetch(model, low, high)
            objs = way.hydrate(model, rows)
            if objs is None:
                objs = way.fallback(model, rows)
            if way is python_way:
                body, native = response.dump_python(objs), False
            else:
                body = response.dump_native(objs)
                native = body is not None
                if not native:
                    body = response.dump_python(objs)
            runs.append((way is python_way, body, native, clock() - t0))
        (_, python_body, _, python_time), (_, body, native, native_time) = sorted(
            runs, key=lambda r: not r[0]
        )
        if body != python_body:
            raise Mismatch(
                f"{model.__name__} rows {low + 1}-{high}, the list endpoint: "
                + body_difference(body, python_body)
            )
        stats.books += high - low
        stats.pages += 1
        stats.native_pages += native
        stats.native_time += native_time
        stats.python_time += python_time
        stats.bytes += len(body)
        stage.advance(high - low)


def run(args, db, progress):
    """The demo on one database: build the catalogue, hydrate it every way, validate the
    stream, check, report."""
    with progress.stage("build the catalogue", args.rows + max(1, args.rows // 10)) as stage:
        n_authors, n_books = db.build(args.rows, stage)
        stage.detail = f"{n_authors:,} authors, {n_books:,} books"
    # Before the plans' counts are reset: those that the report checks are the hydration's.
    r = ResponseStats()
    with progress.stage("answer the list endpoint", n_books) as stage:
        list_endpoint(Book, Response.of_model(Book), db.ways(), n_books, args.batch, r, stage)
        stage.detail = f"{r.pages:,} pages"
    h = HydrationStats(db.ways())
    v = ValidationStats()
    for plan in (Author.row_plan(), Book.row_plan(), BookSubmission.field_plan()):
        plan.reset_stats()
    for model, count in ((Author, n_authors), (Book, n_books)):
        with progress.stage(f"hydrate {model.table}", count) as stage:
            hydrate_table(model, count, args.batch, h, stage)
            stage.detail = f"{count:,} rows, {len(h.ways)} ways"
    with progress.stage("make the submissions") as stage:
        # What a client sends: the submission as JSON (dates and times as their ISO text).
        stream = [json.dumps(p, default=str).encode() for p in payloads(args.payloads)]
        stage.detail = f"{len(stream):,}"
    with progress.stage("validate the submissions", len(stream), "payloads") as stage:
        validate_stream(BookSubmission, stream, v, stage)
    check_fallbacks(h)
    return report(db.where, n_authors, n_books, h, v, db.loader_lines(), r)


def main(argv=None):
    args = parse_args(argv)
    progress = Progress()
    try:
        if args.postgres:
            with PostgresCatalogue(progress) as db:
                text = run(args, db, progress)
        elif args.db is None:
            with tempfile.TemporaryDirectory(prefix="velmora-demo-") as tmp:
                path = os.path.join(tmp, "catalogue.sqlite3")
                with SQLiteCatalogue(path, f"{path} (temporary)") as db:
                    text = run(args, db, progress)
        else:
            with SQLiteCatalogue(args.db, args.db) as db:
                text = run(args, db, progress)
    except DemoError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except Mismatch as e:
        print(f"{PROG}: native and Python results differ: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
