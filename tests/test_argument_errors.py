"""A refused add() names the argument at fault and what it got: still a TypeError, still with the
binding's listing of the accepted signature after that first line, and the plan unchanged."""

import enum

import pytest
import surface
from velmora import _dataengine as de

T, K, C = de.TypeCode, de.ContainerKind, de.ColumnFlags

FIELD_ADD = surface.entry("FieldPlan.add")
ROW_ADD = surface.entry("RowPlan.add")
FIELD_BASE = {"name": "n"} | {p.name: p.absent for p in FIELD_ADD.params[1:] if p.required}
FIELD_BASE["code"] = T.STR
ROW_BASE = {"key": "k", "attr": "a", "code": T.INT, "flags": 0}


class Code(enum.IntEnum):
    STR = 1


def refusal(plan, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        plan.add(*args, **kwargs)
    assert len(plan) == 0
    first, _, listing = str(info.value).partition("\n\n")
    # The binding's own text follows: it lists the accepted signature.
    assert "The following argument types are supported" in listing, str(info.value)
    return first


@pytest.mark.parametrize(
    "changes, message",
    [
        (
            {"max_item": 5},
            "got an unexpected keyword argument 'max_item'; did you mean 'max_items'?",
        ),
        ({"patern": None}, "got an unexpected keyword argument 'patern'; did you mean 'pattern'?"),
        ({"colour": 1}, "got an unexpected keyword argument 'colour'"),
        ({"min_length": None}, "argument 'min_length' must be an int, not None"),
        ({"max_keys": "3"}, "argument 'max_keys' must be an int, not str ('3')"),
        ({"code": 2.0}, "argument 'code' must be an int, not float (2.0)"),
        ({"flags": [1]}, "argument 'flags' must be an int, not list"),
        ({"name": None}, "argument 'name' must not be None"),
        (
            {"code": 2**31},
            "argument 'code' must be an int in the signed 32-bit range, not int (2147483648)",
        ),
        (
            {"container": -(2**31) - 1},
            "argument 'container' must be an int in the signed 32-bit range, not int (-2147483649)",
        ),
        (
            {"min_length": 2**63},
            "argument 'min_length' must be an int in the signed 64-bit range, not int "
            "(9223372036854775808)",
        ),
        # The first fault in the order the arguments are read: keywords before values.
        ({"code": None, "max_item": 5}, "got an unexpected keyword argument 'max_item'"),
    ],
    ids=lambda v: next(iter(v)) if isinstance(v, dict) else None,
)
def test_field_plan_add_names_the_argument(changes, message):
    first = refusal(de.FieldPlan(), **(FIELD_BASE | changes))
    assert first.startswith("FieldPlan.add() " + message), first


@pytest.mark.parametrize("param", [p.name for p in FIELD_ADD.params if p.required])
def test_each_missing_required_argument_is_named(param):
    given = {k: v for k, v in FIELD_BASE.items() if k != param}
    first = refusal(de.FieldPlan(), **given)
    position = [p.name for p in FIELD_ADD.params].index(param) + 1
    assert first == f"FieldPlan.add() missing required argument '{param}' (position {position})"


# Every parameter the binding refuses None for, from the signature as registered.
@pytest.mark.parametrize(
    "entry, base, param",
    [(FIELD_ADD, FIELD_BASE, p) for p in FIELD_ADD.params if not p.accepts_none]
    + [(ROW_ADD, ROW_BASE, p) for p in ROW_ADD.params if not p.accepts_none],
    ids=lambda v: v.name if isinstance(v, surface.Param) else getattr(v, "qualname", ""),
)
def test_none_where_it_is_refused_is_named(entry, base, param):
    plan = getattr(de, entry.owner)()
    first = refusal(plan, **(base | {param.name: None}))
    what = "must be an int, not None" if param.is_int else "must not be None"
    assert first == f"{entry.qualname}() argument '{param.name}' {what}"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing required argument 'name' (position 1)"),
        (tuple(FIELD_BASE.values()) + (None,) * 13, {}, "takes at most 21 arguments (22 given)"),
        (tuple(FIELD_BASE.values()), {"code": 1}, "got multiple values for argument 'code'"),
    ],
    ids=["nothing", "one-too-many", "code-twice"],
)
def test_field_plan_add_arity(args, kwargs, message):
    assert refusal(de.FieldPlan(), *args, **kwargs) == "FieldPlan.add() " + message


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"code": None}, "argument 'code' must be an int, not None"),
        ({"flags": C}, "argument 'flags' must be an int, not module"),
        ({"flag": 1}, "got an unexpected keyword argument 'flag'; did you mean 'flags'?"),
    ],
    ids=["code-none", "flags-a-module", "flags-misspelt"],
)
def test_row_plan_add_names_the_argument(changes, message):
    base = dict(ROW_BASE)
    if "flag" in changes:
        del base["flags"]
    assert refusal(de.RowPlan(), **(base | changes)) == "RowPlan.add() " + message


def test_what_the_binding_accepts_is_unchanged():
    plan = de.FieldPlan()
    # bool and an IntEnum member pass through __index__; 257 keeps its low 8 bits.
    plan.add("a", True, K.NONE, 0, None, None, None, -1, -1)
    plan.add("b", Code.STR, K.NONE, 0, None, None, None, -1, -1, max_keys=Code.STR)
    de.FieldPlan.add(plan, "c", 257, 0, 0, None, None, None, -1, -1)
    assert len(plan) == 3
    assert plan.execute({"a": "x", "b": "y", "c": "z"}) == {"a": "x", "b": "y", "c": "z"}


def test_a_refusal_that_is_not_about_the_arguments_keeps_the_bindings_text():
    # self is not a plan: nothing after it is at fault.
    with pytest.raises(TypeError) as info:
        de.FieldPlan.add(42, *FIELD_BASE.values())
    assert str(info.value).startswith("add(): incompatible function arguments")


def test_an_index_that_raises_a_stop_request_is_not_swallowed():
    class Stop(BaseException):
        pass

    class Code:
        def __index__(self):
            raise Stop

    # The binding asks once and refuses; asking again to name the fault meets the stop.
    with pytest.raises(Stop):
        de.RowPlan().add("k", "a", Code(), 0)
