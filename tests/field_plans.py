"""Small builders for FieldPlan tests: one call per field, only the arguments that matter."""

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
