"""Small builders for FieldPlan tests: one call per field, only the arguments that matter."""

import enum
import re

import surface
from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags

# FieldPlan.add's parameters after the field's identity (name, code, container, flags), and
# the required ones among them filled with what means "no constraint": None or -1.
ADD = surface.entry("FieldPlan.add")
IDENTITY = ("name", "code", "container", "flags")
assert [p.name for p in ADD.params[: len(IDENTITY)]] == list(IDENTITY)
NO_CONSTRAINTS = {p.name: p.absent for p in ADD.params[len(IDENTITY) :] if p.required}


class _Declined:
    """Marks a payload that execute() left to the framework (it returned None)."""

    def __repr__(self):
        return "DECLINED"


DECLINED = _Declined()


def add(plan, name, code, container=0, flags=0, **constraints):
    """plan.add() with the required arguments that are not given filled with 'no constraint'."""
    plan.add(name, code, container, flags, **{**NO_CONSTRAINTS, **constraints})
    return plan


def one_field(code, container=0, flags=0, name="f", **constraints):
    return add(de.FieldPlan(), name, code, container, flags, **constraints)


def validate_one(code, value, container=0, flags=0, **constraints):
    """The validated value of a one-field plan, or DECLINED."""
    result = one_field(code, container, flags, **constraints).execute({"f": value})
    if result is None:
        return DECLINED
    assert list(result) == ["f"]
    return result["f"]


class Role(enum.Enum):
    ADMIN = "admin"


def address_plan():
    plan = de.FieldPlan()
    add(plan, "city", T.STR, flags=F.REQUIRED)
    add(plan, "zip", T.INT)
    return plan


def every_code_plan():
    """A plan with a field of every type code and container kind, each with its constraints, a
    nested address plan (alone and in a list), a default and a field that allows None."""
    inner = address_plan()
    plan = de.FieldPlan()
    add(
        plan,
        "name",
        T.STR,
        flags=F.REQUIRED | F.TRIM,
        min_length=1,
        max_length=10,
        pattern=re.compile("^[a-z]+$"),
    )
    add(plan, "age", T.INT, min_value=0, max_value=150, multiple_of=1)
    add(plan, "ratio", T.FLOAT)
    add(plan, "ok", T.BOOL)
    add(plan, "born", T.DATE)
    add(plan, "at", T.DATETIME)
    add(plan, "id", T.UUID)
    add(plan, "price", T.DECIMAL, min_value=0, max_digits=5, decimal_places=2)
    add(plan, "blob", T.BYTES, max_length=8)
    add(plan, "wait", T.DURATION)
    add(plan, "level", T.CHOICE, flags=F.HAS_DEFAULT, default_value="low", choices={"low", "high"})
    add(
        plan,
        "role",
        T.ENUM,
        enum_cls=Role,
        enum_by_value={"admin": Role.ADMIN},
        enum_by_name={"ADMIN": Role.ADMIN},
    )
    add(plan, "nums", T.INT, C.LIST)
    add(plan, "tags", T.STR, C.SET)
    add(plan, "pair", T.FLOAT, C.TUPLE)
    add(plan, "map", T.INT, C.DICT)
    add(plan, "home", T.NESTED, nested_plan=inner)
    add(plan, "homes", T.NESTED, C.LIST, nested_plan=inner)
    add(plan, "dflt", T.STR, flags=F.HAS_DEFAULT, default_value=["d"])
    add(plan, "null", T.STR, flags=F.ALLOW_NULL)
    return plan
