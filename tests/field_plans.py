"""Small builders for FieldPlan tests: one call per field, only the arguments that matter."""

from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags


class _Declined:
    """Marks a payload that execute() left to the framework (it returned None)."""

    def __repr__(self):
        return "DECLINED"


DECLINED = _Declined()


def add(plan, name, code, container=0, flags=0, **constraints):
    """plan.add() with the nine required arguments filled with 'no constraint'."""
    args = dict(default_value=None, min_value=None, max_value=None, min_length=-1, max_length=-1)
    args.update(constraints)
    plan.add(name, code, container, flags, **args)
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
