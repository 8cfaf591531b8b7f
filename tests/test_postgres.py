"""PostgreSQL through psycopg: the three ways from the query to the instances agree, type by type.

The ways: the driver converting (its default loaders) with the framework's Python loop, the
driver converting with the plan, and the plan converting from the server's text for the types
that datalayer.postgres chooses. Each test module run starts its own throwaway cluster; the
cluster's own life (removed on every way out) is tested here too, the signals in children.
"""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import psycopg
import pytest
from psycopg.types.string import TextLoader

DEMO_DIR = Path(__file__).resolve().parent.parent / "demo"
sys.path.insert(0, str(DEMO_DIR))

import datalayer as fw  # noqa: E402
import pgcluster  # noqa: E402
from datalayer import postgres  # noqa: E402

# One worker runs them all, so that the module's cluster is started once, not once per worker.
pytestmark = pytest.mark.xdist_group("postgres")

UTC_ISO = "-c TimeZone=UTC -c DateStyle=ISO"


@pytest.fixture(scope="module")
def cluster():
    reason = pgcluster.unavailable_reason()
    if reason:
        pytest.skip(f"no PostgreSQL server can run here: {reason}")
    with pgcluster.Cluster() as c:
        yield c


def connect(cluster, options=UTC_ISO):
    return psycopg.connect(cluster.conninfo, autocommit=True, options=options)


@pytest.fixture(scope="module")
def conn(cluster):
    with connect(cluster) as c:
        yield c


# --------------------------------------------------------------------------------------------
# Type by type

# PostgreSQL type, the model's column, SQL literals for the values (NULL is added to each).
TYPES = [
    ("integer", fw.IntegerColumn, ["0", "42", "-2147483648", "2147483647"]),
    ("bigint", fw.IntegerColumn, ["9223372036854775807", "-1"]),
    ("text", fw.TextColumn, ["''", "'plain'", "'Zoë ☃'", "'  padded \t'", "'2024-01-01'"]),
    (
        "numeric",
        fw.DecimalColumn,
        [
            "0",
            "12.50",
            "-0.001",
            "1e-30",
            "'NaN'",
            "'Infinity'",
            "'-Infinity'",
            "123456789012345678901234567890.123456789",
            "1.000",
        ],
    ),
    (
        "uuid",
        fw.UUIDColumn,
        [
            "'00000000-0000-0000-0000-000000000000'",
            "'{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}'",
            "'ffffffffffffffffffffffffffffffff'",
        ],
    ),
    (
        "timestamptz",
        fw.DateTimeColumn,
        [
            "'2024-02-29 10:00:00+02'",
            "'2024-01-01 00:00:00.5+05:30'",
            "'0001-01-01 00:00:00+00'",
            "'9999-12-31 23:59:59.999999+00'",
            "'1969-12-31 23:59:59.000001-12'",
        ],
    ),
    ("date", fw.DateColumn, ["'2024-02-29'", "'0001-01-01'", "'9999-12-31'"]),
    (
        "jsonb",
        fw.JSONColumn,
        [
            """'{"b": 1, "a": [1.5, null, true], "long key": {"x": "é"}}'""",
            """'"a string"'""",
            "'[]'",
            "'1e400'",
            "'-0'",
            """'{"n": 12345678901234567890}'""",
        ],
    ),
    ("json", fw.JSONColumn, ["""'{"b": 1,  "a": 2, "b": 3}'""", "'[1, 2.50]'"]),
    ("bytea", fw.BytesColumn, ["''::bytea", "'\\x00ff10'::bytea", "'abc'::bytea"]),
    ("boolean", fw.BooleanColumn, ["true", "false"]),
    ("double precision", fw.FloatColumn, ["0.1", "'NaN'", "'-Infinity'", "-0.0", "1e308"]),
]

# The types whose text the plan reads as the driver converts it, in a UTC, ISO session.
TEXT_TYPES = {"numeric", "uuid", "timestamptz", "date", "jsonb", "json"}


def make_model(label, column):
    name = re.sub(r"\W", "_", label)
    return type(
        f"Row_{name}",
        (fw.Model,),
        {"table": f"t_{name}", "id": fw.IntegerColumn(), "v": column(null=True)},
    )


def fill(conn, model, type_name, literals):
    conn.execute(f"DROP TABLE IF EXISTS {model.table}")
    conn.execute(f"CREATE TABLE {model.table} (id integer PRIMARY KEY, v {type_name})")
    values = ", ".join(f"({i}, {lit})" for i, lit in enumerate([*literals, "NULL"], start=1))
    conn.execute(f"INSERT INTO {model.table} VALUES {values}")


def select(model):
    return f"SELECT id, v FROM {model.table}"


def fetch(cur, model):
    return cur.execute(select(model) + " ORDER BY id").fetchall()


def text_cursor(conn, model):
    found = postgres.loaders(
        conn, postgres.query_columns(conn, select(model), model.column_codes())
    )
    return found, found.cursor(conn)


def assert_same(got, expected, way):
    assert got is not None, f"{way}: the plan declined"
    assert len(got) == len(expected)
    for i, (a, b) in enumerate(zip(got, expected)):
        d = fw.instance_difference(a, b, f"{way}, row {i + 1}")
        assert d is None, d


@pytest.mark.parametrize("type_name, column, literals", TYPES, ids=[t[0] for t in TYPES])
def test_the_three_ways_give_the_same_instances(conn, type_name, column, literals):
    model = make_model(type_name, column)
    fill(conn, model, type_name, literals)
    converted = fetch(conn.cursor(), model)
    expected = model.hydrate_python_tuples(converted)

    assert_same(model.hydrate_native_tuples(converted), expected, "default loaders + plan")

    found, cur = text_cursor(conn, model)
    as_text = type_name in TEXT_TYPES
    assert (type_name in found.text) == as_text, (found.text, found.kept)
    text_rows = fetch(cur, model)
    if as_text:
        assert all(type(v) is str for _, v in text_rows[:-1])
    assert_same(model.hydrate_native_tuples(text_rows), expected, "text loaders + plan")
    # What the framework does when the plan declines a batch: the Python path, on those rows.
    assert_same(model.hydrate_python(model.dict_rows(text_rows)), expected, "text + Python")
    assert_same(model.hydrate_tuples(text_rows), expected, "hydrate_tuples")


def forced_text(conn, model, type_name):
    cur = conn.cursor()
    cur.adapters.register_loader(type_name, TextLoader)
    return fetch(cur, model)


@pytest.mark.parametrize(
    "type_name, column, literal",
    [
        ("integer", fw.IntegerColumn, "7"),  # kept as the text '7'
        ("bigint", fw.IntegerColumn, "7"),
        ("boolean", fw.BooleanColumn, "false"),  # 'f' is a true text
        ("bytea", fw.BytesColumn, "'ab'::bytea"),  # kept as the text '\x6162'
        ("double precision", fw.FloatColumn, "0.5"),
    ],
)
def test_a_kept_type_would_not_convert_identically_from_text(conn, type_name, column, literal):
    model = make_model(f"kept {type_name}", column)
    fill(conn, model, type_name, [literal])
    expected = model.hydrate_python_tuples(fetch(conn.cursor(), model))
    found, _ = text_cursor(conn, model)
    pg_name = conn.adapters.types.get(
        conn.execute(f"SELECT v FROM {model.table} LIMIT 0").description[0].type_code
    ).name
    assert pg_name in found.kept
    got = model.hydrate_native_tuples(forced_text(conn, model, pg_name))
    assert got is not None
    assert fw.instance_difference(got[0], expected[0]) is not None


@pytest.mark.parametrize(
    "options, type_name, column, literal",
    [
        # The driver gives the session's zone; the text's offset parses to a fixed one.
        ("-c TimeZone=Europe/Prague", "timestamptz", fw.DateTimeColumn, "'2024-07-01 12:00+02'"),
        # Another name of UTC is a zoneinfo zone to the driver, not the fixed UTC of "+00".
        ("-c TimeZone=Etc/UTC", "timestamptz", fw.DateTimeColumn, "'2024-07-01 12:00+00'"),
        ("-c DateStyle=SQL,DMY", "date", fw.DateColumn, "'2024-02-29'"),
        ("-c DateStyle=German", "date", fw.DateColumn, "'2024-02-29'"),
    ],
)
def test_a_session_whose_text_differs_keeps_the_drivers_loader(
    cluster, options, type_name, column, literal
):
    model = make_model(f"session {type_name} {options}", column)
    with connect(cluster, options) as conn:
        fill(conn, model, type_name, [literal])
        converted = fetch(conn.cursor(), model)
        expected = model.hydrate_python_tuples(converted)
        found, cur = text_cursor(conn, model)
        assert type_name in found.kept and type_name not in found.text
        assert "depends on the session" in found.kept[type_name]
        # The loader that stays gives the driver's values, through the plan too.
        assert_same(model.hydrate_native_tuples(fetch(cur, model)), expected, "kept loader")
        # Forced to text, the plan would decline or give other values.
        got = model.hydrate_native_tuples(forced_text(conn, model, type_name))
        assert got is None or fw.instance_difference(got[0], expected[0]) is not None


def test_a_type_in_columns_of_two_codes_keeps_its_loader(conn):
    # numeric read by a DECIMAL column and by a STR column: the text suits only the first.
    columns = [(1700, fw.DecimalColumn.code), (1700, fw.TextColumn.code)]
    found = postgres.loaders(conn, columns)
    assert "numeric" in found.kept and not found.text


def test_query_columns_refuses_a_query_of_another_width(conn):
    with pytest.raises(ValueError, match="2 columns, the plan has 3"):
        postgres.query_columns(conn, "SELECT 1 AS a, 2 AS b", [0, 0, 0])


# --------------------------------------------------------------------------------------------
# The demo on PostgreSQL


def test_the_demo_runs_on_postgres_and_removes_its_cluster(cluster):
    proc = subprocess.run(
        [sys.executable, str(DEMO_DIR / "demo.py"), "--postgres", "--rows", "400", "--payloads",
         "40", "--batch", "150"],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    for label in (
        "default loaders + Python loop",
        "default loaders + execute_tuples",
        "text loaders + execute_tuples",
    ):
        assert re.search(rf"^ +{re.escape(label)} ", out, re.M), out
    assert "hydrated   440 rows in 4 batches: 4 native, 0 fell back" in out
    assert "Author: text for uuid, timestamptz, jsonb;" in out
    assert "Book: text for uuid, timestamptz, numeric, jsonb;" in out
    folder = re.search(r"start a throwaway PostgreSQL cluster: port \d+, in (\S+)", proc.stderr)
    assert folder, proc.stderr
    assert not os.path.exists(folder[1])
    assert "stop and remove the cluster" in proc.stderr


# --------------------------------------------------------------------------------------------
# The cluster's life


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # a zombie has exited
    except FileNotFoundError:
        return True


def server_pid(c):
    return int((c.data / "postmaster.pid").read_text().split()[0])


def test_the_cluster_is_stopped_and_removed_after_an_error():
    if pgcluster.unavailable_reason():
        pytest.skip(f"no PostgreSQL server can run here: {pgcluster.unavailable_reason()}")
    with pytest.raises(RuntimeError, match="inside"):
        with pgcluster.Cluster(options=["TimeZone=UTC"]) as c:
            folder, pid = c.folder, server_pid(c)
            with psycopg.connect(c.conninfo) as conn:
                assert conn.execute("SHOW TimeZone").fetchone() == ("UTC",)
            raise RuntimeError("inside")
    assert not folder.exists()
    assert gone(pid)


def test_the_server_listens_on_loopback_only(cluster, conn):
    assert conn.execute("SHOW listen_addresses").fetchone() == ("127.0.0.1",)
    assert oct(cluster.folder.stat().st_mode & 0o777) == "0o700"


CHILD = textwrap.dedent(
    """
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, {demo!r})
    import pgcluster
    with pgcluster.Cluster() as c:
        pid = int((c.data / "postmaster.pid").read_text().split()[0])
        print(c.folder, pid, flush=True)
        time.sleep(120)
    """
)


# An uncaught KeyboardInterrupt ends the interpreter by SIGINT itself.
@pytest.mark.quiet
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 143)])
def test_a_signal_stops_and_removes_the_cluster(signum, status):
    if pgcluster.unavailable_reason():
        pytest.skip(f"no PostgreSQL server can run here: {pgcluster.unavailable_reason()}")
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(demo=str(DEMO_DIR))],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        folder, pid = proc.stdout.readline().split()
        proc.send_signal(signum)
        assert proc.wait(timeout=60) == status, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    assert not os.path.exists(folder)
    assert gone(int(pid))


# The signal is sent a fixed time into the run, which a busy machine would move to another step.
@pytest.mark.quiet
def test_ctrl_c_during_the_postgres_demo_removes_the_cluster(cluster):
    script = textwrap.dedent(
        f"""
        import runpy, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, {str(DEMO_DIR)!r})
        sys.argv = ["demo.py", "--postgres", "--rows", "200000", "--payloads", "10"]
        runpy.run_path({str(DEMO_DIR / "demo.py")!r}, run_name="__main__")
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        lines = []
        while not any("start a throwaway" in line for line in lines):
            line = proc.stderr.readline()
            assert line, "".join(lines)
            lines.append(line)
        time.sleep(0.5)  # into the loading of the catalogue
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
        rest = proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    assert "demo.py: interrupted" in rest
    folder = re.search(r"port \d+, in (\S+)", "".join(lines))[1]
    assert not os.path.exists(folder)
