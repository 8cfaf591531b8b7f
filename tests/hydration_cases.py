"""Row plans and row batches shared by the hydration and the safety tests.

OUTCOMES is one table of (plan, rows) situations with the outcome each must give, for rows given
as dicts (execute) and as tuples or lists (execute_tuples); the hydration tests check the outcome,
the safety tests run the same situations for leaks.
"""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from velmora import _dataengine as de

T = de.TypeCode
FK = de.ColumnFlags.FK_WRAP
NULLABLE = de.ColumnFlags.NULLABLE


class Model:
    """An ordinary model class: object.__new__, instance __dict__, plain attributes."""


def wrap(value, *, field_name, owner_model_name):
    return ("wrapped", value, field_name, owner_model_name)


def make_plan(columns, model=Model, placeholder=wrap, name="Model"):
    plan = de.RowPlan()
    plan.set_model(model, placeholder, name)
    for column in columns:
        plan.add(*column)
    return plan


# --- models and objects that make a batch fail in one particular way -------------------------


class NewRaises:
    def __new__(cls):
        raise ValueError("no instance today")


class SlotsOnly:
    __slots__ = ()


class NewReturnsInt:
    def __new__(cls):
        return 42


class NewReturnsClass:
    def __new__(cls):
        return Model


class ReadOnlyOriginals:
    @property
    def _original_values(self):
        return None


class SetattrRefuses:
    def __setattr__(self, name, value):
        raise AttributeError(name)


class EqRaises:
    def __hash__(self):
        return hash("id")

    def __eq__(self, other):
        raise RuntimeError("cannot compare")


class HashRaises:
    def __hash__(self):
        raise RuntimeError("cannot hash")


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError


def placeholder_raises(value, **kw):
    raise ValueError("placeholder refuses")


class DictWithMissing(dict):
    def __missing__(self, key):
        raise AssertionError("__missing__ must not be called")


ID = ("id", "id", T.INT, 0)
NAME = ("name", "name", T.STR, 0)
OWNER = ("owner_id", "owner", T.INT, FK)


def good_rows():
    return [{"id": 1, "name": "a", "owner_id": 10}, {"id": 2, "name": "b", "owner_id": None}]


@dataclass
class Outcome:
    name: str
    build: Callable[[], Any]  # returns (plan, rows)
    expect: Any  # "list", None, or an exception class
    method: str = "execute"

    def run(self, plan, rows):
        return getattr(plan, self.method)(rows)


def case(name, columns, rows, expect, method="execute", **binding):
    return Outcome(name, lambda: (make_plan(columns, **binding), rows()), expect, method)


def tuples(name, columns, rows, expect, **binding):
    return case(f"tuples: {name}", columns, rows, expect, "execute_tuples", **binding)


def unbound(rows):
    def build():
        plan = de.RowPlan()
        plan.add(*ID)
        return plan, rows()

    return build


def good_tuples():
    return [(1, "a", 10), [2, "b", None]]


OUTCOMES = [
    # every row hydrated
    case("all rows hydrated", [ID, NAME, OWNER], good_rows, "list"),
    case("empty batch", [ID], lambda: [], "list"),
    case("no columns", [], lambda: [{}, {"x": 1}], "list"),
    Outcome("empty batch, unbound plan", unbound(lambda: []), "list"),
    # the shape of `rows` and of each row
    case("rows is a tuple", [ID], lambda: tuple(good_rows()), None),
    case("rows is an iterator", [ID], lambda: iter(good_rows()), None),
    case("rows is a list subclass", [ID], lambda: type("L", (list,), {})(good_rows()), None),
    case("rows is a dict", [ID], lambda: {"id": 1}, None),
    case("second row is an int", [ID], lambda: [{"id": 1}, 2], None),
    case("row is a list of pairs", [ID], lambda: [[("id", 1)]], None),
    case("row is None", [ID], lambda: [None], None),
    Outcome("non-dict row, unbound plan", unbound(lambda: [5, {"id": 1}]), None),
    # content the plan cannot hydrate
    case("missing key", [ID, NAME], lambda: [{"id": 1}], None),
    case("missing key, __missing__", [ID], lambda: [DictWithMissing()], None),
    case("unhashable key", [([], "id", T.INT, 0)], lambda: [{"id": 1}], None),
    case("key __eq__ raises", [(EqRaises(), "id", T.INT, 0)], lambda: [{"id": 1}], None),
    case("key __hash__ raises", [(HashRaises(), "id", T.INT, 0)], lambda: [{"id": 1}], None),
    case("unhandled code", [("id", "id", T.PASSTHROUGH, 0)], lambda: [{"id": 1}], None),
    case("conversion raises", [("d", "d", T.DATE, 0)], lambda: [{"d": "x"}], None),
    case("truth test raises", [("b", "b", T.BOOL, 0)], lambda: [{"b": TruthRaises()}], None),
    case(
        "placeholder raises",
        [OWNER],
        lambda: [{"owner_id": 1}],
        None,
        placeholder=placeholder_raises,
    ),
    case("placeholder not callable", [OWNER], lambda: [{"owner_id": 1}], None, placeholder=42),
    case("unhashable attr", [("id", [], T.INT, 0)], lambda: [{"id": 1}], None),
    case("attr __hash__ raises", [("id", HashRaises(), T.INT, 0)], lambda: [{"id": 1}], None),
    case("read-only _original_values", [ID], lambda: [{"id": 1}], None, model=ReadOnlyOriginals),
    case("__setattr__ refuses", [], lambda: [{}], None, model=SetattrRefuses),
    case("__new__ returns a class", [ID], lambda: [{"id": 1}], None, model=NewReturnsClass),
    # failures to create an instance raise
    case("__new__ raises", [ID], lambda: [{"id": 1}], ValueError, model=NewRaises),
    case("slots only", [ID], lambda: [{"id": 1}], AttributeError, model=SlotsOnly),
    case("__new__ returns an int", [ID], lambda: [{"id": 1}], AttributeError, model=NewReturnsInt),
    case("int as model class", [ID], lambda: [{"id": 1}], TypeError, model=42),
    case("missing key after good rows", [ID, NAME], lambda: good_rows() + [{"id": 3}], None),
    Outcome("unbound plan", unbound(lambda: [{"id": 1}]), SystemError),
    # rows as the driver returns them: item i is column i's value
    tuples("all rows hydrated", [ID, NAME, OWNER], good_tuples, "list"),
    tuples("list rows", [ID, NAME], lambda: [[1, "a"], [2, "b"]], "list"),
    tuples("empty batch", [ID], lambda: [], "list"),
    tuples("no columns", [], lambda: [(), []], "list"),
    Outcome("tuples: empty batch, unbound plan", unbound(lambda: []), "list", "execute_tuples"),
    tuples("rows is a tuple", [ID], lambda: tuple(good_tuples()), None),
    tuples("rows is an iterator", [ID], lambda: iter([(1,)]), None),
    tuples("second row is a dict", [ID], lambda: [(1,), {"id": 2}], None),
    tuples("row is a tuple subclass", [ID], lambda: [type("Row", (tuple,), {})((1,))], None),
    tuples("row is a list subclass", [ID], lambda: [type("Row", (list,), {})([1])], None),
    tuples("row is None", [ID], lambda: [None], None),
    tuples("row is a str", [ID], lambda: ["1"], None),
    tuples("short row", [ID, NAME], lambda: [(1, "a"), (2,)], None),
    tuples("empty row", [ID], lambda: [()], None),
    tuples("long row", [ID], lambda: [(1, "extra")], None),
    tuples("long list row", [], lambda: [[None]], None),
    tuples("conversion raises", [("d", "d", T.DATE, 0)], lambda: [("x",)], None),
    tuples("unhandled code", [("id", "id", T.PASSTHROUGH, 0)], lambda: [(1,)], None),
    tuples("placeholder raises", [OWNER], lambda: [(1,)], None, placeholder=placeholder_raises),
    tuples("read-only _original_values", [ID], lambda: [(1,)], None, model=ReadOnlyOriginals),
    tuples("unhashable attr", [("id", [], T.INT, 0)], lambda: [(1,)], None),
    # a key is never looked up, so one that cannot be hashed or compared does not matter
    tuples("unhashable key", [([], "id", T.INT, 0)], lambda: [(1,)], "list"),
    tuples("key __eq__ raises", [(EqRaises(), "id", T.INT, 0)], lambda: [(1,)], "list"),
    tuples("__new__ raises", [ID], lambda: [(1,)], ValueError, model=NewRaises),
    tuples("slots only", [ID], lambda: [(1,)], AttributeError, model=SlotsOnly),
    tuples("int as model class", [ID], lambda: [(1,)], TypeError, model=42),
    Outcome("tuples: unbound plan", unbound(lambda: [(1,)]), SystemError, "execute_tuples"),
    Outcome(
        "tuples: long row, unbound plan", unbound(lambda: [(1, 2)]), SystemError, "execute_tuples"
    ),
]
