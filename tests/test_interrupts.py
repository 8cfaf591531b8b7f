"""An exception that is not an Exception asks the program to stop: the plans never swallow it.

Ordinary exceptions raised by Python code the plans call (a placeholder, a parser, a pattern, a
key comparison) mean "not handled here", and the plan returns None for the framework's own path.
KeyboardInterrupt, SystemExit and other BaseException subclasses propagate instead: clearing one
would lose a Ctrl-C, and for JSON columns would even store the text as if parsing had succeeded.
"""

import re

import pytest
from velmora import _dataengine as de

T = de.TypeCode
C = de.ContainerKind


class Halt(BaseException):
    pass


STOPPERS = [KeyboardInterrupt, SystemExit, Halt]


class Model:
    pass


def raiser(exc_type):
    def fail(*args, **kwargs):
        raise exc_type("stop")

    return fail


class Key(str):
    """A column key whose comparison runs Python code."""

    def __new__(cls, text, exc_type):
        obj = super().__new__(cls, text)
        obj.exc_type = exc_type
        return obj

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise self.exc_type("stop")


def raising_bytes(exc_type):
    class Raw(bytes):
        def decode(self, *args):
            raise exc_type("stop")

    return Raw(b"[1]")


def row_plan_placeholder(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, raiser(exc_type), "Model")
    plan.add("fk", "fk", T.INT, de.ColumnFlags.FK_WRAP)
    return plan, [{"fk": 1}]


def row_plan_key_eq(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add(Key("k", exc_type), "k", T.INT, 0)
    return plan, [{"k": 1}]


def row_plan_json(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add("j", "j", T.JSON, 0)
    return plan, [{"j": raising_bytes(exc_type)}]


def field(plan, name, code, **kw):
    plan.add(name, code, kw.pop("container", 0), 0, None, kw.pop("min_value", None), None, -1,
             -1, **kw)


class Pattern:
    def __init__(self, exc_type):
        self.exc_type = exc_type

    def search(self, text):
        raise self.exc_type("stop")


def field_plan_pattern(exc_type):
    plan = de.FieldPlan()
    field(plan, "s", T.STR, pattern=Pattern(exc_type))
    return plan, {"s": "x"}


def field_plan_parser(exc_type):
    class Num:
        def __rmod__(self, other):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "n", T.INT, multiple_of=Num())
    return plan, {"n": 3}


def field_plan_enum_lookup(exc_type):
    class Unhashable:
        def __hash__(self):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "e", T.ENUM, enum_cls=Model, enum_by_value={}, enum_by_name={})
    return plan, {"e": Unhashable()}


def field_plan_set_item(exc_type):
    class Item(str):
        def __hash__(self):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "s", T.PASSTHROUGH, container=C.SET)
    return plan, {"s": [Item("a")]}


SITES = [row_plan_placeholder, row_plan_key_eq, row_plan_json, field_plan_pattern,
         field_plan_parser, field_plan_enum_lookup, field_plan_set_item]


@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("exc_type", STOPPERS, ids=lambda t: t.__name__)
def test_a_stop_request_propagates(site, exc_type):
    plan, data = site(exc_type)
    with pytest.raises(exc_type):
        plan.execute(data)


@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
def test_an_ordinary_exception_still_falls_back(site):
    plan, data = site(ValueError)
    if site is row_plan_json:
        # Text that cannot be parsed is kept as it came.
        (obj,) = plan.execute(data)
        assert obj.j == data[0]["j"]
    else:
        assert plan.execute(data) is None


def test_the_very_exception_object_reaches_the_caller():
    stop = KeyboardInterrupt("now")

    def placeholder(value, **kw):
        raise stop

    plan = de.RowPlan()
    plan.set_model(Model, placeholder, "Model")
    plan.add("fk", "fk", T.INT, de.ColumnFlags.FK_WRAP)
    with pytest.raises(KeyboardInterrupt) as info:
        plan.execute([{"fk": 1}])
    assert info.value is stop


def test_pattern_objects_from_re_are_unaffected():
    plan = de.FieldPlan()
    field(plan, "s", T.STR, pattern=re.compile(r"\d"))
    assert plan.execute({"s": "a1"}) == {"s": "a1"}
    assert plan.execute({"s": "ab"}) is None
