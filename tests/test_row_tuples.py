"""execute_tuples() and explain_tuples(): rows as database drivers return them, item i being the
value of column i, hydrated exactly as execute() hydrates the dicts zipped from them."""

import datetime
import decimal
import sqlite3
import sys
import uuid

import pytest
from helpers import in_child
from hydration_cases import FK, ID, NAME, OWNER, Model, T, make_plan
from velmora import _dataengine as de

MIXED = [
    ID,
    NAME,
    OWNER,
    ("created", "created", T.DATETIME, 0),
    ("price", "price", T.DECIMAL, 0),
    ("ref", "ref", T.UUID, 0),
    ("meta", "meta", T.JSON, 0),
    ("born", "born", T.DATE, FK),
    ("flag", "flag", T.BOOL, 0),
]
KEYS = [key for key, *_ in MIXED]
MIXED_ROWS = [
    (1, "a", 10, "2024-05-06T07:08:09", "12.50", str(uuid.UUID(int=1)), '{"a": [1]}', None, 1),
    (2, "b", None, "", 3.25, uuid.UUID(int=2), "{bad", "2024-02-29", ""),
    (3, "c", 30, datetime.datetime(2020, 1, 1), " ", "  ", b"[2]", "", [0]),
]


def recording(log):
    def placeholder(value, *, field_name, owner_model_name):
        log.append((value, field_name, owner_model_name))
        return ("P", value, field_name)

    return placeholder


def hydrate_both(rows, columns=MIXED):
    """execute_tuples(rows) and execute() of the zipped dicts, each with its placeholder calls."""
    keys = [key for key, *_ in columns]
    tuple_log, dict_log = [], []
    from_tuples = make_plan(columns, placeholder=recording(tuple_log)).execute_tuples(rows)
    zipped = [dict(zip(keys, row)) for row in rows]
    from_dicts = make_plan(columns, placeholder=recording(dict_log)).execute(zipped)
    return (from_tuples, tuple_log), (from_dicts, dict_log)


@pytest.mark.parametrize("shape", [tuple, list])
def test_rows_hydrate_as_the_dicts_zipped_from_them(shape):
    rows = [shape(row) for row in MIXED_ROWS]
    (from_tuples, tuple_log), (from_dicts, dict_log) = hydrate_both(rows)
    assert type(from_tuples) is list and len(from_tuples) == len(rows)
    assert [vars(o) for o in from_tuples] == [vars(o) for o in from_dicts]
    assert tuple_log == dict_log and len(tuple_log) == 4
    for obj, row in zip(from_tuples, rows):
        assert type(obj) is Model and list(obj._original_values) == [a for _, a, *_ in MIXED]
        for attr, value in obj._original_values.items():
            assert obj.__dict__[attr] is value
        # Values the rules keep are the row's own objects.
        assert obj.id is row[0] and obj.name is row[1]


def test_a_mixed_batch_of_tuples_and_lists():
    rows = [MIXED_ROWS[0], list(MIXED_ROWS[1]), MIXED_ROWS[2]]
    (from_tuples, _), (from_dicts, _) = hydrate_both(rows)
    assert [vars(o) for o in from_tuples] == [vars(o) for o in from_dicts]


def test_a_short_row_declines_where_the_dict_path_misses_the_key():
    # The placeholder of the first column runs for both, then the second column has no value.
    columns = [OWNER, NAME]
    (from_tuples, tuple_log), (from_dicts, dict_log) = hydrate_both([(5, "x"), (6,)], columns)
    assert from_tuples is None and from_dicts is None
    assert tuple_log == dict_log == [(5, "owner", "Model"), (6, "owner", "Model")]


def test_a_long_row_declines_before_its_instance_is_made():
    made = []

    class Counted:
        def __new__(cls):
            made.append(cls)
            return object.__new__(cls)

    plan = make_plan([ID], model=Counted)
    assert plan.execute_tuples([(1,), (2, "unread")]) is None
    assert len(made) == 1
    assert sys.exc_info() == (None, None, None)


def test_keys_are_never_looked_up():
    class Key:
        def __hash__(self):
            raise AssertionError("a key of a positional row must not be hashed")

        def __eq__(self, other):
            raise AssertionError("a key of a positional row must not be compared")

    [obj] = make_plan([(Key(), "id", T.INT, 0), NAME]).execute_tuples([(1, "a")])
    assert vars(obj) == {"id": 1, "name": "a", "_original_values": {"id": 1, "name": "a"}}


def test_columns_with_one_key_each_read_their_own_item():
    plan = make_plan([("k", "a", T.INT, 0), ("k", "b", T.INT, 0)])
    [obj] = plan.execute_tuples([(1, 2)])
    assert (obj.a, obj.b) == (1, 2)


def test_sqlite_rows_as_the_driver_returns_them():
    con = sqlite3.connect(":memory:")
    con.execute("create table book (id integer, title text, price text, born text)")
    con.executemany(
        "insert into book values (?, ?, ?, ?)",
        [(1, "Atlas", "12.50", "2001-02-03"), (2, "Babel", None, "")],
    )
    columns = [
        ID,
        ("title", "title", T.STR, 0),
        ("price", "price", T.DECIMAL, 0),
        ("born", "born", T.DATE, 0),
    ]
    rows = con.execute("select id, title, price, born from book order by id").fetchall()
    first, second = make_plan(columns).execute_tuples(rows)
    assert vars(first)["_original_values"] == {
        "id": 1,
        "title": "Atlas",
        "price": decimal.Decimal("12.50"),
        "born": datetime.date(2001, 2, 3),
    }
    assert (second.price, second.born) == (None, None)


# --- diagnostics ------------------------------------------------------------------------------

EXPLAINED = [
    # rows, (row, column, attr, value_type), message
    ([(1, "a"), (2,)], (1, "name", "name", None), "row 1, column 'name' (STR): missing key"),
    ([[1, "a", 0]], (0, None, None, "list"), "row 0: missing key (a list)"),
    ([(1, "a"), {"id": 2, "name": "b"}], (1, None, None, "dict"), "row 1: not a dict (a dict)"),
    ([(1, 2)], None, None),  # STR keeps whatever the driver gave
    ([("1", "a")], None, None),
    ((1, "a"), (None, None, None, "tuple"), "rows: not a list (a tuple)"),
]


@pytest.mark.parametrize("rows, where, message", EXPLAINED)
def test_explain_tuples_names_row_and_column(rows, where, message):
    plan = make_plan([ID, NAME])
    decline = plan.explain_tuples(rows)
    if where is None:
        assert decline is None and plan.execute_tuples(rows) is not None
        return
    assert plan.execute_tuples(rows) is None
    assert (decline.row, decline.column, decline.attr, decline.value_type) == where
    assert decline.message == message


def test_explain_tuples_of_a_conversion_names_the_value_and_exception():
    plan = make_plan([ID, ("born", "born", T.DATE, 0)])
    decline = plan.explain_tuples([(1, "2024-02-29"), (2, "2024-02-30")])
    assert (decline.reason, decline.row, decline.column) == ("PARSER_REJECTED", 1, "born")
    assert decline.exception == "ValueError: day is out of range for month"


@pytest.mark.parametrize("method", ["execute", "explain", "execute_tuples", "explain_tuples"])
def test_an_unbound_plan_names_the_method_called(method):
    plan = de.RowPlan()
    plan.add(*ID)
    row = {"id": 1} if method in ("execute", "explain") else (1,)
    with pytest.raises(SystemError) as raised:
        getattr(plan, method)([row])
    assert str(raised.value) == f"RowPlan.{method}() needs a model: call set_model() first"


def test_stats_count_execute_tuples_but_not_explain_tuples():
    plan = make_plan([ID])
    plan.execute_tuples([(1,)])
    plan.execute_tuples([(1, 2)])
    plan.execute_tuples([{"id": 1}])
    plan.explain_tuples([(1,)])
    plan.execute([{"id": 1}])
    assert plan.stats() == {
        "calls": 4,
        "handled": 2,
        "declined": {"MISSING_KEY": 1, "NOT_A_DICT": 1},
        "raised": 0,
    }


def test_none_is_refused_and_rows_may_be_named():
    plan = make_plan([ID])
    for method in (plan.execute_tuples, plan.explain_tuples):
        with pytest.raises(TypeError):
            method(None)
        assert method(rows=[]) in ([], None)


# --- columns=: the cursor's names checked against the plan's keys ------------------------------

SHIPMENT = [ID, ("carrier", "carrier", T.STR, 0), ("weight", "weight", T.FLOAT, 0)]


def test_keys_are_the_plan_keys_in_add_order():
    plan = make_plan(SHIPMENT)
    keys = plan.keys()
    assert keys == ["id", "carrier", "weight"]
    assert all(k is c[0] for k, c in zip(keys, SHIPMENT))
    keys.append("x")  # a new list each call: the plan is not changed through it
    assert plan.keys() == ["id", "carrier", "weight"] and de.RowPlan().keys() == []


@pytest.mark.parametrize("columns", [["id", "carrier", "weight"], ("id", "carrier", "weight")])
def test_columns_in_the_plan_order_hydrate_as_without_them(columns):
    plan = make_plan(SHIPMENT)
    [obj] = plan.execute_tuples([(1, "DHL", 2.5)], columns=columns)
    assert vars(obj) == vars(make_plan(SHIPMENT).execute_tuples([(1, "DHL", 2.5)])[0])
    assert plan.explain_tuples([(1, "DHL", 2.5)], columns=columns) is None


class SameText:
    """A name that is not a str but equals the key, as a driver's own name type might."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    __hash__ = None


class EqRaises:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = None


# (columns, the plan's key named in the decline or None, the given name shown, message)
MISMATCHED = [
    # The query selected the columns in another order: nothing else would catch it, since STR
    # and FLOAT columns keep whatever they are given.
    (
        ["id", "weight", "carrier"],
        "carrier",
        "str",
        "rows, column 'carrier' (STR): columns differ from the plan's keys ('weight')",
    ),
    (
        ["id", "carrier"],
        "weight",
        None,
        "rows, column 'weight' (FLOAT): columns differ from the plan's keys",
    ),
    (
        ["id", "carrier", "weight", "extra"],
        None,
        "str",
        "rows: columns differ from the plan's keys ('extra')",
    ),
    ([], "id", None, "rows, column 'id' (INT): columns differ from the plan's keys"),
    (
        ["id", "carrier", EqRaises()],
        "weight",
        "EqRaises",
        "rows, column 'weight' (FLOAT): columns differ from the plan's keys (an EqRaises); "
        "ValueError: cannot compare",
    ),
]


@pytest.mark.parametrize("columns, column, value_type, message", MISMATCHED)
def test_columns_that_are_not_the_keys_decline_before_any_row(columns, column, value_type, message):
    made = []

    class Counted:
        def __new__(cls):
            made.append(1)
            return object.__new__(cls)

    plan = make_plan(SHIPMENT, model=Counted)
    rows = [(1, 2.5, "DHL")]
    assert plan.execute_tuples(rows, columns=columns) is None
    decline = plan.explain_tuples(rows, columns=columns)
    assert (decline.reason, decline.row, decline.column) == ("COLUMNS_MISMATCH", None, column)
    assert (decline.value_type, decline.message) == (value_type, message)
    assert made == []
    # Once per call, whatever the rows: an empty batch declines too.
    assert plan.execute_tuples([], columns=columns) is None
    assert plan.stats()["declined"] == {"COLUMNS_MISMATCH": 2}


def test_columns_compare_by_equality_as_a_row_key_would():
    plan = make_plan(SHIPMENT)
    columns = ["id", SameText("carrier"), "weight"]
    [obj] = plan.execute_tuples([(1, "DHL", 2.5)], columns=columns)
    assert (obj.carrier, obj.weight) == ("DHL", 2.5)


def test_a_name_comparison_that_changes_the_names_is_read_safely():
    names = ["id", None, "weight"]

    class Shrinks:
        def __eq__(self, other):
            names.clear()
            return True

        __hash__ = None

    names[1] = Shrinks()
    plan = make_plan(SHIPMENT)
    assert plan.execute_tuples([(1, "DHL", 2.5)], columns=names) is None
    assert names == []


@pytest.mark.parametrize("columns", ["id,carrier,weight", {"id": 0}, iter(["id"]), 3])
def test_columns_of_another_type_are_refused(columns):
    plan = make_plan(SHIPMENT)
    for method in (plan.execute_tuples, plan.explain_tuples):
        with pytest.raises(TypeError, match="columns must be a list or a tuple of column names"):
            method([(1, "DHL", 2.5)], columns=columns)
    assert plan.stats()["calls"] == 0


def test_columns_from_a_sqlite_cursor():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE shipment (id INTEGER, carrier TEXT, weight REAL)")
    con.execute("INSERT INTO shipment VALUES (1, 'DHL', 2.5)")
    plan = make_plan(SHIPMENT)
    good = con.execute("SELECT " + ", ".join(plan.keys()) + " FROM shipment")
    [obj] = plan.execute_tuples(good.fetchall(), columns=[d[0] for d in good.description])
    assert (obj.id, obj.carrier, obj.weight) == (1, "DHL", 2.5)
    swapped = con.execute("SELECT id, weight, carrier FROM shipment")
    names = [d[0] for d in swapped.description]
    assert plan.execute_tuples(swapped.fetchall(), columns=names) is None


# --- list rows: read as they were when their turn came ------------------------------------------


class WritesRow:
    """A DECIMAL value whose text form changes the list row it came from."""

    def __init__(self, change):
        self.change = change

    def __str__(self):
        self.change()
        return "1.5"


@pytest.mark.parametrize(
    "change",
    [
        lambda row: row.__setitem__(1, "changed"),
        lambda row: row.clear(),
        lambda row: row.extend(["more", "items"]),
    ],
    ids=["item replaced", "list cleared", "list extended"],
)
def test_a_list_row_changed_by_a_conversion_is_read_as_it_was(change):
    columns = [("price", "price", T.DECIMAL, 0), NAME]

    def fresh_row():
        row = [None, "orig"]
        row[0] = WritesRow(lambda: change(row))
        return row

    [zipped] = make_plan(columns).execute([dict(zip(["price", "name"], fresh_row()))])
    [obj] = make_plan(columns).execute_tuples([fresh_row()])
    assert obj.name == zipped.name == "orig"
    assert str(obj.price) == "1.5"


def test_a_list_row_changed_by_the_placeholder_is_read_as_it_was():
    row = [7, "orig"]

    def placeholder(value, *, field_name, owner_model_name):
        row[1] = "changed"
        return ("P", value)

    [obj] = make_plan([OWNER, NAME], placeholder=placeholder).execute_tuples([row])
    assert (obj.owner, obj.name) == (("P", 7), "orig")


def test_a_list_row_item_freed_by_a_callback_stays_alive_until_stored():
    row = [None, None]

    class Text:
        pass

    def placeholder(value, *, field_name, owner_model_name):
        row[1] = None  # the list held the only other reference to the STR value
        return value

    row[0], row[1] = 3, Text()
    [obj] = make_plan([OWNER, NAME], placeholder=placeholder).execute_tuples([row])
    assert type(obj.name) is Text and row == [3, None]


@in_child
def test_a_list_row_changed_by_the_models_new_is_read_as_it_was():
    """Its items are taken when its turn comes, before its instance is made; a later row is
    read when its own turn comes, as the rows list itself is."""
    rows = [[1, "a"], [2, "b"]]

    class Changes:
        def __new__(cls):
            rows[0].extend(range(1000))  # longer than the plan's columns
            rows[0][1] = "changed"
            rows[1][1] = "later"
            return object.__new__(cls)

    [first, second] = make_plan([ID, NAME], model=Changes).execute_tuples(rows)
    assert (first.id, first.name, second.id, second.name) == (1, "a", 2, "later")
