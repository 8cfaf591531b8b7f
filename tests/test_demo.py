"""The end-to-end demo: its run, its argument errors, and the Python reference it checks against."""

import enum
import importlib.util
import os
import random
import re
import sqlite3
import subprocess
import sys
import uuid
from datetime import UTC, date, datetime
from decimal import Decimal
from pathlib import Path

import pytest

DEMO_DIR = Path(__file__).resolve().parent.parent / "demo"
DEMO = DEMO_DIR / "demo.py"
sys.path.insert(0, str(DEMO_DIR))

import catalogue  # noqa: E402
import datalayer as fw  # noqa: E402


def run_demo(*args):
    return subprocess.run(
        [sys.executable, str(DEMO), *args], capture_output=True, text=True, timeout=300
    )


def load_demo_module():
    spec = importlib.util.spec_from_file_location("velmora_demo_main", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def report_figures(stdout):
    m = re.search(
        r"hydrated\s+([\d,]+) rows in ([\d,]+) batches: ([\d,]+) native, ([\d,]+) fell", stdout
    )
    v = re.search(
        r"validated\s+([\d,]+) payloads: ([\d,]+) accepted, ([\d,]+) rejected; "
        r"([\d,]+) native, ([\d,]+) fell",
        stdout,
    )
    assert m and v, stdout
    return (
        [int(x.replace(",", "")) for x in m.groups()],
        [int(x.replace(",", "")) for x in v.groups()],
    )


# --------------------------------------------------------------------------------------------
# Whole runs


def test_small_run_reports_every_figure_and_falls_back_once(tmp_path):
    # 1,200 books in batches of 500: the batch holding book 1,000 carries a price the native
    # plan leaves to Python, so both paths are taken.
    db = tmp_path / "catalogue.sqlite3"
    proc = run_demo("--db", str(db), "--rows", "1200", "--payloads", "300", "--batch", "500")
    assert proc.returncode == 0, proc.stderr
    (rows, batches, native, fell_back), (n, accepted, rejected, v_native, v_fell) = report_figures(
        proc.stdout
    )
    assert rows == 1200 + 120
    assert batches == 1 + 3 and native + fell_back == batches and fell_back >= 1
    assert n == 300 and accepted + rejected == n and v_native + v_fell == n
    assert 0 < rejected < n
    assert "every native result equals the Python path's" in proc.stdout
    for label in ("dict rows + Python loop", "dict rows + execute", "tuples + execute_tuples"):
        assert re.search(rf"^ +{re.escape(label)} +[\d.]+ ms", proc.stdout, re.M), proc.stdout
    assert "Traceback" not in proc.stderr
    # Plans and the classes that own them are freed at exit: the binding reports no leak.
    assert "leaked" not in proc.stderr, proc.stderr
    # Piped, the progress is one plain line per stage on stderr, with its time; no live line.
    assert "\r" not in proc.stdout + proc.stderr
    stages = re.findall(r"^  (.+?)(?::.*)? \(\d+\.\d s\)$", proc.stderr, re.M)
    assert stages[0] == "build the catalogue" and "validate the submissions" in stages
    assert "hydrate books" in stages and "hydrate authors" in stages
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT count(*) FROM books").fetchone() == (1200,)
        assert conn.execute("SELECT count(*) FROM authors").fetchone() == (120,)
        orphans = conn.execute(
            "SELECT count(*) FROM books WHERE author_id NOT IN (SELECT id FROM authors)"
        ).fetchone()
        assert orphans == (0,)


def test_progress_bar_shows_on_a_terminal_only():
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [sys.executable, str(DEMO), "--rows", "200", "--payloads", "100", "--batch", "50"],
        stdout=slave,
        stderr=subprocess.PIPE,
    )
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the child closed its end
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert proc.wait(timeout=300) == 0, proc.stderr.read()
    out = b"".join(chunks).decode()
    assert "\r\x1b[K  hydrate books [" in out and "] 100%" in out
    assert re.search(r"\x1b\[K  hydrate books: 200 rows, 3 ways \(\d+\.\d s\)\r?$", out, re.M), out
    assert "every native result equals the Python path's" in out


def test_rerun_on_its_own_database_rebuilds_it(tmp_path):
    db = tmp_path / "catalogue.sqlite3"
    for rows in ("50", "30"):
        proc = run_demo("--db", str(db), "--rows", rows, "--payloads", "20")
        assert proc.returncode == 0, proc.stderr
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT count(*) FROM books").fetchone() == (30,)


def _foreign_db(tmp_path):
    path = tmp_path / "shop.sqlite3"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE orders (id INTEGER)")
    return path


def _text_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a database, but long enough for SQLite to read a header from it\n" * 9)
    return path


@pytest.mark.parametrize(
    "make_args, says",
    [
        (lambda t: ["--db", str(t / "missing" / "x.sqlite3")], "does not exist"),
        (lambda t: ["--db", str(t)], "is a directory"),
        (lambda t: ["--db", str(_text_file(t))], "not a database"),
        (lambda t: ["--db", str(_foreign_db(t))], "refusing to overwrite"),
        (lambda t: ["--colour"], "unrecognized arguments"),
        (lambda t: ["--rows", "0"], "at least 1"),
        (lambda t: ["--rows", "many"], "not a whole number"),
        (lambda t: ["--db"], "expected one argument"),
        (lambda t: ["--postgres", "--db", str(t / "x.sqlite3")], "not with --postgres"),
    ],
    ids=[
        "missing-folder",
        "directory",
        "text-file",
        "foreign-db",
        "unknown-option",
        "zero-rows",
        "word-rows",
        "db-without-path",
        "postgres-and-db",
    ],
)
def test_bad_arguments_give_one_line_and_nonzero_exit(tmp_path, make_args, says):
    # The bad arguments come last, so that they win over the small sizes given first.
    proc = run_demo("--rows", "20", "--payloads", "5", *make_args(tmp_path))
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("demo.py: error:") and says in lines[0]
    assert proc.stdout == ""


def test_foreign_database_is_left_untouched(tmp_path):
    path = _foreign_db(tmp_path)
    assert run_demo("--db", str(path)).returncode == 2
    with sqlite3.connect(path) as conn:
        names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master")}
    assert names == {"orders"}


def _shift_a_price(rows, original):
    objs = original(rows)
    objs[-1].__dict__["price"] += Decimal("0.01")
    return objs


def _wrong_snapshot(rows, original):
    objs = original(rows)
    objs[0]._original_values = dict(objs[0]._original_values, title="changed")
    return objs


def _extra_placeholder_call(rows, original):
    objs = original(rows)
    fw.RelatedNotLoaded(0, field_name="author", owner_model_name="Book")
    return objs


@pytest.mark.parametrize(
    "fault, says",
    [
        (_shift_a_price, "price"),
        (_wrong_snapshot, "_original_values"),
        (_extra_placeholder_call, "placeholder calls"),
    ],
)
def test_any_difference_from_the_python_path_stops_the_run(monkeypatch, capsys, fault, says):
    demo = load_demo_module()
    original = demo.Book.hydrate_python
    monkeypatch.setattr(
        demo.Book, "hydrate_python", classmethod(lambda cls, rows: fault(rows, original))
    )
    assert demo.main(["--rows", "40", "--payloads", "5"]) == 1
    # After the progress lines of the stages that finished, one line says what differs.
    err = [line for line in capsys.readouterr().err.splitlines() if not line.startswith("  ")]
    assert len(err) == 1 and "differ" in err[0] and says in err[0], err


# --------------------------------------------------------------------------------------------
# The comparison the demo relies on


@pytest.mark.parametrize(
    "a, b",
    [
        (1, 1.0),
        (1, True),
        (Decimal("1.5"), Decimal("1.50")),
        ("1", 1),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
        ({"a": 1}, {"a": 1, "b": None}),
        ([1, 2], (1, 2)),
        ([1, [2]], [1, [3]]),
        (float("nan"), 0.0),
        (Decimal("NaN"), Decimal("sNaN")),
        (datetime(2024, 1, 1, 12, tzinfo=UTC), datetime.fromisoformat("2024-01-01T13:00:00+01:00")),
        (
            fw.RelatedNotLoaded(1, field_name="a", owner_model_name="M"),
            fw.RelatedNotLoaded(1, field_name="b", owner_model_name="M"),
        ),
    ],
)
def test_first_difference_tells_apart_what_equality_would_not(a, b):
    assert fw.first_difference(a, b) is not None
    assert fw.first_difference(b, a) is not None


@pytest.mark.parametrize(
    "make",
    [
        lambda: {"a": [1, (2, "x")], "b": {Decimal("1.50")}},
        lambda: float("nan"),
        lambda: Decimal("NaN"),
        lambda: uuid.UUID(int=5),
        lambda: Decimal("-0.00"),
        lambda: 10**30,
        lambda: fw.RelatedNotLoaded(10**30, field_name="a", owner_model_name="M"),
    ],
)
def test_first_difference_accepts_equal_copies(make):
    assert fw.first_difference(make(), make()) is None


class Item(fw.Model):
    id = fw.IntegerColumn()
    owner = fw.ForeignKey("Owner")


def test_instance_difference_demands_the_same_object_in_both_stores():
    def make():
        return Item.hydrate_python([{"id": 10**20, "owner_id": 2}])[0]

    obj = make()
    assert fw.instance_difference(obj, make()) is None
    obj.__dict__["id"] = int(str(10**20))  # equal to the snapshot's value, not the same object
    assert "not the object" in fw.instance_difference(obj, obj)


# --------------------------------------------------------------------------------------------
# The Python paths agree with the native plans wherever the plans handle the input


class Wide(fw.Model):
    id = fw.IntegerColumn()
    text = fw.TextColumn(null=True)
    when = fw.DateTimeColumn(null=True)
    price = fw.DecimalColumn(null=True)
    ref = fw.UUIDColumn(null=True)
    data = fw.JSONColumn(null=True)
    share = fw.FloatColumn(null=True)
    parent = fw.ForeignKey("Wide", null=True)


U = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"


class Str2(str):
    pass


@pytest.mark.parametrize(
    "column, raw",
    [
        ("text", "plain"),
        ("text", ""),
        ("text", 5),
        ("text", Str2("sub")),
        ("when", "2024-02-29T10:00:00"),
        ("when", "2024-02-29 10:00:00+02:00"),
        ("when", ""),
        ("when", " \t\r\n"),
        ("when", date(2024, 1, 1)),
        ("when", 17),
        ("when", Str2("2024-01-01")),
        ("when", "2024-01-01\x1f"),
        ("price", "1.50"),
        ("price", "  "),
        ("price", 7),
        ("price", 0.1),
        ("price", "1e3"),
        ("price", "١٢"),
        ("ref", U),
        ("ref", U.upper()),
        ("ref", "{" + U + "}"),
        ("ref", "urn:uuid:" + U),
        ("ref", U.replace("-", "")),
        ("ref", U.replace("-", "", 1)),
        ("ref", ""),
        ("ref", "\x0b"),
        ("ref", uuid.UUID(U)),
        ("ref", U.encode()),
        ("data", '{"a": [1, 2.5, null]}'),
        ("data", "{bad"),
        ("data", b"[1]"),
        ("data", "  "),
        ("data", bytearray(b"[1]")),
        ("data", 3),
        ("share", 0.25),
        ("share", "x"),
        ("parent", 3),
        ("parent", "3"),
    ],
)
def test_python_hydration_matches_the_native_plan(column, raw):
    row = {
        "id": 1,
        "text": None,
        "when": None,
        "price": None,
        "ref": None,
        "data": None,
        "share": None,
        "parent_id": None,
    }
    row[column if column != "parent" else "parent_id"] = raw
    rows = [row, dict(row)]
    tuples = [tuple(r[k] for k in Wide.column_names()) for r in rows]
    native = Wide.hydrate_native(rows)
    native_tuples = Wide.hydrate_native_tuples(tuples)
    try:
        python = Wide.hydrate_python(rows)
    except (ValueError, ArithmeticError):
        # The framework reports the error; the plan must not accept it.
        assert native is None and native_tuples is None
        with pytest.raises((ValueError, ArithmeticError)):
            Wide.hydrate_python_tuples(tuples)
        return
    assert (native is None) == (native_tuples is None)
    for a, b, c in zip(Wide.hydrate_python_tuples(tuples), python, native or python):
        assert fw.instance_difference(a, b) is None
        assert fw.instance_difference(c, b) is None
    if native_tuples is not None:
        for a, b in zip(native_tuples, python):
            assert fw.instance_difference(a, b) is None


def test_hydrate_tuples_falls_back_to_the_python_path_on_dict_rows():
    good = (1, None, None, "1.50", None, None, None, 7)
    planted = (2, None, None, "١٢", None, None, None, 8)  # the plan leaves this one to Python
    for rows in ([good], [good, planted]):
        with fw.placeholder_calls() as calls:
            got = Wide.hydrate_tuples(rows)
        with fw.placeholder_calls() as expected_calls:
            expected = Wide.hydrate_python(Wide.dict_rows(rows))
        assert len(got) == len(rows)
        for a, b in zip(got, expected):
            assert fw.instance_difference(a, b) is None
        assert calls[-len(rows) :] == expected_calls == [(pk, "parent", "Wide") for *_, pk in rows]
    assert Wide.row_plan().execute_tuples([good, planted]) is None


def test_the_python_tuple_loop_refuses_a_row_of_another_length():
    with pytest.raises(ValueError):
        Wide.hydrate_python_tuples([(1, None)])


def test_placeholder_calls_are_logged_per_block():
    def make(pk):
        return fw.RelatedNotLoaded(pk, field_name="f", owner_model_name="M")

    make(0)  # outside any block: logged nowhere
    with fw.placeholder_calls() as outer:
        make(1)
        with fw.placeholder_calls() as inner:
            make(2)
        with pytest.raises(KeyError), fw.placeholder_calls() as failed:
            make(3)
            raise KeyError
        make(4)
    make(5)
    assert outer == [(1, "f", "M"), (4, "f", "M")]
    assert inner == [(2, "f", "M")] and failed == [(3, "f", "M")]


class Colour(enum.Enum):
    RED = "red"
    GREEN = "RED"  # a value that is also another member's name: the value wins
    BLUE = 3


class Point(fw.Schema):
    x = fw.Int(min_value=-10, max_value=10)
    label = fw.Str(required=False, trim=True, max_length=5)


class Everything(fw.Schema):
    name = fw.Str(min_length=2, max_length=8, pattern=re.compile(r"[a-z]"))
    count = fw.Int(min_value=0, max_value=100, multiple_of=5, required=False)
    ratio = fw.Float(required=False, allow_null=True, min_value=0.0)
    flag = fw.Bool(default=False)
    day = fw.Date(required=False)
    at = fw.DateTime(required=False)
    ref = fw.UUID(required=False)
    amount = fw.DecimalField(max_digits=5, decimal_places=2, required=False)
    kind = fw.Choice({"a", "b"}, required=False)
    colour = fw.Enum(Colour, required=False)
    ids = fw.ListOf(fw.Int(), min_items=1, max_items=3, required=False)
    words = fw.ListOf(fw.Str(), required=False)
    bounded = fw.ListOf(fw.Int(max_value=3), required=False)
    point = fw.Nested(Point, required=False, allow_null=True)
    points = fw.ListOf(fw.Nested(Point), required=False)
    note = fw.Str(required=False, allow_null=True, allow_blank=True)


@pytest.mark.parametrize(
    "extra",
    [
        {},
        {"count": 15},
        {"count": "15"},
        {"count": 15.0},
        {"count": 12},
        {"count": True},
        {"count": 105},
        {"ratio": None},
        {"ratio": 1},
        {"ratio": "2.5"},
        {"ratio": float("inf")},
        {"flag": True},
        {"flag": "yes"},
        {"flag": 1},
        {"day": "2024-02-29"},
        {"day": "2024-02-30"},
        {"day": datetime(2024, 1, 1)},
        {"at": "2024-01-01T00:00:00Z"},
        {"at": date(2024, 1, 1)},
        {"ref": U},
        {"ref": U.upper()},
        {"ref": U.replace("-", "", 1)},
        {"ref": uuid.UUID(U)},
        {"amount": "1.50"},
        {"amount": "123.4"},
        {"amount": "1234.5"},
        {"amount": "1.234"},
        {"amount": 7},
        {"amount": 7.5},
        {"amount": "NaN"},
        {"amount": Decimal("1E+2")},
        {"kind": "a"},
        {"kind": "c"},
        {"kind": ["a"]},
        {"colour": Colour.RED},
        {"colour": "red"},
        {"colour": "RED"},
        {"colour": "GREEN"},
        {"colour": 3},
        {"colour": "BLUE"},
        {"colour": [3]},
        {"ids": [1, "2", 3.0]},
        {"ids": (1,)},
        {"ids": []},
        {"ids": [1, 2, 3, 4]},
        {"ids": {1}},
        {"words": ["a", "b"]},
        {"words": ["a", ""]},
        {"bounded": [1, 2]},
        {"bounded": [9]},
        {"point": {"x": 1, "label": "ok", "z": 0}},
        {"point": {"x": 11}},
        {"point": None},
        {"point": {"x": 1, "label": " pad "}},
        {"point": [1]},
        {"points": [{"x": 1}, {"x": "2"}]},
        {"points": [{"x": 1}, {}]},
        {"note": ""},
        {"note": None},
        {"unknown": 1},
    ],
)
@pytest.mark.parametrize("name", ["abc", "ABC1", "a", "abcdefghi", " ab", 5])
def test_python_validation_matches_the_native_plan(name, extra):
    payload = {"name": name, **extra}
    native = Everything.validate_native(payload)
    if native is None:
        return
    try:
        python = Everything.validate_python(payload)
    except fw.ValidationError as e:
        pytest.fail(f"native accepted {payload!r}; the Python path rejects it: {e}")
    assert fw.first_difference(native, python) is None


@pytest.mark.parametrize(
    "field, value, expected",
    [
        (fw.Date(), "2024-02-29", date(2024, 2, 29)),
        (fw.Date(), date(2024, 1, 1), date(2024, 1, 1)),
        (fw.Date(), datetime(2024, 1, 2, 3, 4), date(2024, 1, 2)),
        (fw.Date(), "2024-02-30", "must be an ISO date"),
        (fw.Date(), "2024-01-01T10:00", "must be an ISO date"),
        (fw.Date(), 20240101, "must be a date"),
        (
            fw.DateTime(),
            "2024-01-01T10:00:00+02:00",
            datetime.fromisoformat("2024-01-01T10:00:00+02:00"),
        ),
        (fw.DateTime(), "2024-01-01", datetime(2024, 1, 1)),
        (fw.DateTime(), datetime(2024, 1, 1, 5), datetime(2024, 1, 1, 5)),
        (fw.DateTime(), "2024-13-01", "must be an ISO date and time"),
        (fw.DateTime(), date(2024, 1, 1), "must be a date and time"),
        (fw.DateTime(), Str2("2024-01-01"), "must be a date and time"),
    ],
)
def test_date_fields_take_their_own_type_or_iso_text(field, value, expected):
    if isinstance(expected, str):
        with pytest.raises(fw.Invalid, match=f"^{expected}$"):
            field.coerce(value)
    else:
        assert fw.first_difference(field.coerce(value), expected) is None


@pytest.mark.parametrize(
    "name, bad", catalogue.DEFECTS, ids=[f"{n}={b!r}" for n, b in catalogue.DEFECTS]
)
def test_every_defect_of_the_stream_is_rejected_by_both_paths(name, bad):
    payload = catalogue._valid_payload(random.Random(1))
    catalogue.BookSubmission.validate_python(payload)  # valid before the defect
    if name == "email":
        payload["author"]["email"] = bad
    else:
        payload[name] = bad
    assert catalogue.BookSubmission.validate_native(payload) is None
    with pytest.raises(fw.ValidationError) as e:
        catalogue.BookSubmission.validate_python(payload)
    assert e.value.errors[0][0].endswith(name)


def test_postgres_without_a_server_is_one_line_and_status_2(monkeypatch, capsys):
    import pgcluster

    demo = load_demo_module()
    monkeypatch.setattr(pgcluster, "server_bindir", lambda: None)
    assert demo.main(["--postgres", "--rows", "10", "--payloads", "5"]) == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and "install the Debian package postgresql" in err[0], err


def test_the_list_endpoint_writes_the_python_paths_bytes(tmp_path):
    proc = run_demo("--db", str(tmp_path / "c.sqlite3"), "--rows", "1200", "--batch", "500")
    assert proc.returncode == 0, proc.stderr
    m = re.search(
        r"responses\s+([\d,]+) books as JSON in ([\d,]+) pages \(([\d,]+) bytes\): ([\d,]+) "
        r"written natively, ([\d,]+) fell back",
        proc.stdout,
    )
    assert m, proc.stdout
    books, pages, size, native, fell = (int(x.replace(",", "")) for x in m.groups())
    assert (books, pages, native + fell) == (1200, 3, 3) and size > 1200 * 100
    # Every page is written natively: the batch that hydration leaves to Python still dumps.
    assert native == 3
    assert "bytes identical" in proc.stdout


def test_a_response_plan_of_a_model_writes_its_instances():
    from datalayer.serialize import Response

    book = catalogue.Book.hydrate_python(
        [
            {
                "id": 1,
                "author_id": 7,
                "title": "Dune",
                "subtitle": None,
                "ref": str(uuid.UUID(int=5)),
                "published_at": "2024-05-06T07:08:09+00:00",
                "price": "9.50",
                "pages": 412,
                "rating": 4.5,
                "meta": '{"tags": ["sf"]}',
            }
        ]
    )
    response = Response.of_model(catalogue.Book)
    body = response.dump(book)
    assert body == response.dump_python(book)
    assert response.dump_native(book) == body
    assert b'"author":{"pk":7}' in body
