"""The way out: validated data and model instances to JSON bytes.

`dump_python` is the framework's serializer and the reference that `FieldPlan.dump_json` must
match byte for byte; `Response.dump` runs the native writer and falls back to it. A plan here is
anything with `entries`, each entry having `name`, `code`, `container` and `nested_plan` (another
such plan or None), in the order the native plan's fields were added.
"""

import base64
import datetime
import decimal
import enum
import json
import uuid

from velmora import _dataengine as de

NESTED = de.TypeCode.NESTED
NONE = de.ContainerKind.NONE
DICT = de.ContainerKind.DICT

MISSING = object()


def to_jsonable(plan, source):
    """One object: the plan's fields in plan order, read by key from a dict and by attribute from
    anything else. A field the source does not have is left out."""
    out = {}
    for e in plan.entries:  # each field's name, code, container and nested plan
        if isinstance(source, dict):
            v = source[e.name] if e.name in source else MISSING
        else:
            v = getattr(source, e.name, MISSING)
        if v is MISSING:
            continue
        if e.code == NESTED and e.nested_plan is not None and v is not None:
            if e.container == NONE:
                v = to_jsonable(e.nested_plan, v)
            elif e.container == DICT:
                v = {k: None if x is None else to_jsonable(e.nested_plan, x) for k, x in v.items()}
            else:  # LIST, TUPLE, SET
                v = [None if x is None else to_jsonable(e.nested_plan, x) for x in v]
        out[e.name] = v
    return out


def framework_default(o):
    """What json.dumps cannot write by itself."""
    if isinstance(o, enum.Enum):
        return o.value
    if isinstance(o, (datetime.date, datetime.time)):
        return o.isoformat()  # a datetime is a date
    if isinstance(o, (uuid.UUID, decimal.Decimal)):
        return str(o)
    if isinstance(o, datetime.timedelta):
        return iso_duration(o)
    if isinstance(o, (bytes, bytearray)):
        return base64.b64encode(o).decode("ascii")
    if isinstance(o, (set, frozenset)):
        return list(o)
    raise TypeError(f"Object of type {type(o).__name__} is not JSON serializable")


def iso_duration(td):  # e.g. "P1DT3723.5S", "-PT1S", "P0D"
    sign = "-" if td < datetime.timedelta(0) else ""
    td = abs(td)
    out = sign + "P" + (f"{td.days}D" if td.days else "")
    if td.seconds or td.microseconds:
        out += "T" + str(td.seconds)
        if td.microseconds:
            out += ("." + f"{td.microseconds:06d}").rstrip("0")
        out += "S"
    return out if (td.days or td.seconds or td.microseconds) else out + "0D"


def dump_python(plan, value):
    doc = (
        [None if v is None else to_jsonable(plan, v) for v in value]
        if isinstance(value, list)
        else to_jsonable(plan, value)
    )
    return json.dumps(
        doc, default=framework_default, ensure_ascii=False, separators=(",", ":"), allow_nan=False
    ).encode("utf-8")


class Field:
    """One field of a response plan, as `to_jsonable` reads it."""

    __slots__ = ("name", "code", "container", "nested_plan")

    def __init__(self, name, code, container=NONE, nested_plan=None):
        self.name, self.code, self.container, self.nested_plan = name, code, container, nested_plan


class Response:
    """A response plan: its `entries` for the Python serializer, the same fields compiled into a
    FieldPlan for the native writer."""

    def __init__(self, *entries):
        self.entries = entries
        self.plan = de.FieldPlan()
        for e in entries:
            nested = None if e.nested_plan is None else e.nested_plan.plan
            self.plan.add(
                e.name, e.code, e.container, 0, None, None, None, -1, -1, nested_plan=nested
            )

    @classmethod
    def of_model(cls, model):
        """Every column of a model in declaration order; a foreign key as the key of the related
        row (the `pk` its placeholder holds)."""
        related_key = cls(Field("pk", de.TypeCode.INT))
        return cls(
            *(
                Field(c.attr, NESTED, NONE, related_key)
                if hasattr(c, "to")
                else Field(c.attr, c.code)
                for c in model._columns
            )
        )

    def dump_python(self, value):
        return dump_python(self, value)

    def dump_native(self, value):
        """The native writer's bytes, or None when it declines."""
        return self.plan.dump_json(value)

    def dump(self, value):
        """JSON bytes of `value`: the native writer's, or the Python serializer's where it
        declines."""
        out = self.plan.dump_json(value)
        return out if out is not None else dump_python(self, value)
