"""From the query to the instances: the driver's rows, in each shape, hydrated every way.

The mixed table of bench_hydration (TARGET_SIZE rows), each side timed from the query to the
list of instances, per row:

- SQLite (an in-memory database, the standard library's driver): tuples (no row factory) +
  RowPlan.execute_tuples against dict rows (a row factory) + RowPlan.execute, dict rows + the
  framework's Python loop, and tuples + the same loop reading tuples.
- PostgreSQL (a throwaway local cluster through psycopg 3, tuple rows): the plan converting from
  the server's text (psycopg's text loader for the types that datalayer.postgres chooses) +
  execute_tuples against the driver converting (its default loaders) + the Python loop over
  tuples, and against the driver converting + execute_tuples. Skipped with a note when no
  server can run here.

Every side is checked to build the same instances before anything is timed.
"""

import sqlite3

from bench_hydration import MIXED, TABLE, TARGET_SIZE, Hydration, RelatedNotLoaded, difference
from datalayer.models import hydrate_tuple_rows
from timing import at_least, compare

QUICK_SIZE = 200

SQLITE_TYPES = {"id": "INTEGER", "author_id": "INTEGER"}  # TEXT otherwise
PG_TYPES = {
    "id": "integer",
    "title": "text",
    "author_id": "integer",
    "published_at": "timestamptz",
    "price": "numeric",
    "ref": "uuid",
    "meta": "jsonb",
    "subtitle": "text",
}
KEYS = [key for key, _, _, _ in MIXED]
SELECT = f"SELECT {', '.join(KEYS)} FROM mixed ORDER BY id"


def mixed_tuples(n):
    table = TABLE["mixed"]
    return [tuple(row[k] for k in KEYS) for row in table.rows(n, seed=n)]


def per_row(r, n):
    """The Ratio with its times per row rather than per call (the ratios stay)."""
    r.ours, r.peer = r.ours / n, r.peer / n
    r.ours_samples = [t / n for t in r.ours_samples]
    r.peer_samples = [t / n for t in r.peer_samples]
    return r


def check(opts, where, sides):
    """Every side builds the same instances as the first; False (and a failure) otherwise."""
    (first_name, first), *rest = sides
    expected = first()
    for name, side in rest:
        d = difference(side(), expected)
        if d:
            opts.fail(f"query to instances, {where}: {name} differs from {first_name}: {d}")
            return False
    return True


class Loop:
    """The framework's Python loops for the mixed model, over dict rows and over tuples."""

    def __init__(self, h):
        self.h = h

    def dicts(self, rows):
        return self.h.python_hydrate(rows)

    def tuples(self, rows):
        h = self.h
        return hydrate_tuple_rows(rows, h.model, h.loop_columns, h.name, RelatedNotLoaded)


# --- SQLite ------------------------------------------------------------------------------------


def sqlite_sides(n):
    conn = sqlite3.connect(":memory:")
    conn.execute(
        "CREATE TABLE mixed (" + ", ".join(f"{k} {SQLITE_TYPES.get(k, 'TEXT')}" for k in KEYS) + ")"
    )
    conn.executemany(f"INSERT INTO mixed VALUES ({', '.join('?' * len(KEYS))})", mixed_tuples(n))
    conn.commit()
    h = Hydration("QueryBook", MIXED)
    loop = Loop(h)
    tuples_cur = conn.cursor()
    dicts_cur = conn.cursor()
    keys = tuple(KEYS)
    dicts_cur.row_factory = lambda _cursor, row: dict(zip(keys, row))
    plan = h.plan

    def tuples_execute_tuples():
        return plan.execute_tuples(tuples_cur.execute(SELECT).fetchall())

    def dicts_execute():
        return plan.execute(dicts_cur.execute(SELECT).fetchall())

    def dicts_loop():
        return loop.dicts(dicts_cur.execute(SELECT).fetchall())

    def tuples_loop():
        return loop.tuples(tuples_cur.execute(SELECT).fetchall())

    return conn, {
        "tuples + execute_tuples": tuples_execute_tuples,
        "dict rows + execute": dicts_execute,
        "dict rows + Python loop": dicts_loop,
        "tuples + Python loop over tuples": tuples_loop,
    }


def sqlite_figures(opts, n):
    section = f"query to instances, SQLite in memory, mixed table, {n:,} rows (times per row)"
    conn, sides = sqlite_sides(n)
    try:
        order = [
            "dict rows + Python loop",
            "tuples + execute_tuples",
            "dict rows + execute",
            "tuples + Python loop over tuples",
        ]
        if not check(opts, "SQLite", [(k, sides[k]) for k in order]):
            return
        ours = sides["tuples + execute_tuples"]
        full = n == TARGET_SIZE
        for peer, target in (
            ("tuples + Python loop over tuples", 2.0),
            ("dict rows + Python loop", 2.4),
            ("dict rows + execute", 1.3),
        ):
            r = compare(
                section,
                f"tuples + execute_tuples vs {peer}, SQLite",
                ours,
                sides[peer],
                opts.settings,
                target=at_least(target) if full else None,
            )
            yield per_row(r, n)
        yield per_row(
            compare(
                section,
                "dict rows + execute vs dict rows + Python loop, SQLite",
                sides["dict rows + execute"],
                sides["dict rows + Python loop"],
                opts.settings,
            ),
            n,
        )
    finally:
        conn.close()


# --- PostgreSQL --------------------------------------------------------------------------------


def postgres_figures(opts, n):
    try:
        import pgcluster
        import psycopg
        from datalayer import postgres
    except ImportError as e:
        opts.note(f"psycopg not installed: the PostgreSQL figures are skipped ({e})", once=True)
        return
    reason = pgcluster.unavailable_reason()
    if reason:
        opts.note(f"no PostgreSQL server: the PostgreSQL figures are skipped ({reason})", once=True)
        return
    section = (
        f"query to instances, PostgreSQL on loopback (psycopg), mixed table, {n:,} rows "
        "(times per row)"
    )
    with (
        pgcluster.Cluster() as cluster,
        psycopg.connect(
            cluster.conninfo, autocommit=True, options="-c TimeZone=UTC -c DateStyle=ISO"
        ) as conn,
    ):
        conn.execute(f"CREATE TABLE mixed ({', '.join(f'{k} {PG_TYPES[k]}' for k in KEYS)})")
        with conn.cursor() as cur, cur.copy(f"COPY mixed ({', '.join(KEYS)}) FROM STDIN") as copy:
            for row in mixed_tuples(n):
                copy.write_row(row)
        conn.execute("ANALYZE mixed")
        h = Hydration("PgQueryBook", MIXED)
        loop = Loop(h)
        plan = h.plan
        found = postgres.loaders(
            conn, postgres.query_columns(conn, SELECT, [code for _, _, code, _ in MIXED])
        )
        text_cur = found.cursor(conn)
        driver_cur = conn.cursor()
        opts.note(
            f"PostgreSQL text loaders for {', '.join(found.text)}; the driver's loaders for "
            + "; ".join(f"{k} ({why})" for k, why in found.kept.items()),
            once=True,
        )

        def text_execute_tuples():
            return plan.execute_tuples(text_cur.execute(SELECT).fetchall())

        def driver_execute_tuples():
            return plan.execute_tuples(driver_cur.execute(SELECT).fetchall())

        def driver_loop():
            return loop.tuples(driver_cur.execute(SELECT).fetchall())

        sides = [
            ("default loaders + Python loop over tuples", driver_loop),
            ("text loaders + execute_tuples", text_execute_tuples),
            ("default loaders + execute_tuples", driver_execute_tuples),
        ]
        if not check(opts, "PostgreSQL", sides):
            return
        full = n == TARGET_SIZE
        yield per_row(
            compare(
                section,
                "text loaders + execute_tuples vs default loaders + Python loop, PostgreSQL",
                text_execute_tuples,
                driver_loop,
                opts.settings,
                target=at_least(1.8) if full else None,
            ),
            n,
        )
        for ours, ours_fn, peer, peer_fn in (
            (
                "text loaders + execute_tuples",
                text_execute_tuples,
                "default loaders + execute_tuples",
                driver_execute_tuples,
            ),
            (
                "default loaders + execute_tuples",
                driver_execute_tuples,
                "default loaders + Python loop",
                driver_loop,
            ),
        ):
            yield per_row(
                compare(section, f"{ours} vs {peer}, PostgreSQL", ours_fn, peer_fn, opts.settings),
                n,
            )


def run(opts):
    n = QUICK_SIZE if opts.quick else TARGET_SIZE
    yield from sqlite_figures(opts, n)
    yield from postgres_figures(opts, n)
