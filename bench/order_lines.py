"""A request body that holds a list of objects: an order of 300 lines, about 52 kB of JSON.

Each line has a tag, two or three strings, one or two tz-aware datetimes, an int with bounds and
an enumeration; some optional fields are absent. The same schema is written once for each
validator: the FieldPlan, pydantic-core's typed-dict schema, and msgspec's Struct and TypedDict.
"""

import datetime as dt
import enum
import functools
import json
import random
from typing import Annotated, NotRequired, TypedDict

from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags
LINES = 300
SEED = 27
TAGS = ["gift", "fragile", "bulk", "priority", "return"]


class Status(enum.Enum):
    OPEN = "open"
    PAID = "paid"
    SHIPPED = "shipped"
    CANCELLED = "cancelled"


def _add(plan, name, code, container=0, flags=0, **kw):
    plan.add(
        name,
        code,
        container,
        flags,
        kw.pop("default_value", None),
        kw.pop("min_value", None),
        kw.pop("max_value", None),
        kw.pop("min_length", -1),
        kw.pop("max_length", -1),
        **kw,
    )


@functools.cache
def line_plan():
    """One line's FieldPlan."""
    line = de.FieldPlan()
    _add(line, "tag", T.STR, flags=F.REQUIRED, max_length=16)
    _add(line, "sku", T.STR, flags=F.REQUIRED, min_length=1, max_length=32)
    _add(line, "title", T.STR, flags=F.REQUIRED, max_length=200)
    _add(line, "note", T.STR, max_length=200)  # absent from some lines
    _add(line, "created", T.DATETIME, flags=F.REQUIRED)
    _add(line, "shipped", T.DATETIME)  # absent from some lines
    _add(line, "qty", T.INT, flags=F.REQUIRED, min_value=1, max_value=1000)
    _add(
        line,
        "status",
        T.ENUM,
        flags=F.REQUIRED,
        enum_cls=Status,
        enum_by_value={m.value: m for m in Status},
        enum_by_name={m.name: m for m in Status},
    )
    return line


@functools.cache
def plan():
    """The order's FieldPlan: an id, a customer and the lines, each validated by the line plan."""
    line = line_plan()
    order = de.FieldPlan()
    _add(order, "order_id", T.INT, flags=F.REQUIRED, min_value=1)
    _add(order, "customer", T.STR, flags=F.REQUIRED, max_length=100)
    _add(order, "lines", T.NESTED, C.LIST, F.REQUIRED, nested_plan=line, max_items=1000)
    return order


def document(lines=LINES, seed=SEED):
    """The order as a client sends it: compact JSON bytes."""
    rng = random.Random(seed)
    start = dt.datetime(2024, 5, 17, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    out = []
    for i in range(lines):
        created = start + dt.timedelta(minutes=37 * i, seconds=rng.randrange(60))
        line = {
            "tag": rng.choice(TAGS),
            "sku": f"SKU-{rng.randrange(10**6):06d}-{rng.choice('ABCDEFGH')}",
            "title": " ".join(rng.choice(["blue", "large", "cotton", "shirt", "mug", "lamp",
                                          "oak", "desk", "set", "of", "two"])
                              for _ in range(rng.randrange(3, 7))),
        }  # fmt: skip
        if rng.random() < 0.6:
            line["note"] = "leave at the door, ring twice" if i % 2 else "no plastic"
        line["created"] = created.isoformat()
        if rng.random() < 0.5:
            line["shipped"] = (created + dt.timedelta(days=1, hours=3)).isoformat()
        line["qty"] = rng.randrange(1, 50)
        line["status"] = rng.choice(list(Status)).value
        out.append(line)
    body = {"order_id": 90210, "customer": "Ada Lovelace", "lines": out}
    return json.dumps(body, separators=(",", ":")).encode()


@functools.cache
def pydantic_validator():
    import peers

    pydantic_core = peers.optional("pydantic_core")
    if pydantic_core is None:
        return None
    cs = pydantic_core.core_schema
    line = cs.typed_dict_schema(
        {
            "tag": cs.typed_dict_field(cs.str_schema(max_length=16)),
            "sku": cs.typed_dict_field(cs.str_schema(min_length=1, max_length=32)),
            "title": cs.typed_dict_field(cs.str_schema(max_length=200)),
            "note": cs.typed_dict_field(cs.str_schema(max_length=200), required=False),
            "created": cs.typed_dict_field(cs.datetime_schema()),
            "shipped": cs.typed_dict_field(cs.datetime_schema(), required=False),
            "qty": cs.typed_dict_field(cs.int_schema(ge=1, le=1000)),
            "status": cs.typed_dict_field(cs.enum_schema(Status, list(Status), sub_type="str")),
        }
    )
    order = cs.typed_dict_schema(
        {
            "order_id": cs.typed_dict_field(cs.int_schema(ge=1)),
            "customer": cs.typed_dict_field(cs.str_schema(max_length=100)),
            "lines": cs.typed_dict_field(cs.list_schema(line, max_length=1000)),
        }
    )
    return pydantic_core.SchemaValidator(order)


@functools.cache
def msgspec_types():
    """(Struct type, TypedDict type) of the order, or None without msgspec."""
    import peers

    msgspec = peers.optional("msgspec")
    if msgspec is None:
        return None
    M = msgspec.Meta
    Short = Annotated[str, M(max_length=200)]
    line = [
        ("tag", Annotated[str, M(max_length=16)]),
        ("sku", Annotated[str, M(min_length=1, max_length=32)]),
        ("title", Short),
        ("note", Short, msgspec.UNSET),
        ("created", dt.datetime),
        ("shipped", dt.datetime, msgspec.UNSET),
        ("qty", Annotated[int, M(ge=1, le=1000)]),
        ("status", Status),
    ]
    line_struct = msgspec.defstruct("LineStruct", line, kw_only=True)
    order = [
        ("order_id", Annotated[int, M(ge=1)]),
        ("customer", Annotated[str, M(max_length=100)]),
    ]
    order_struct = msgspec.defstruct(
        "OrderStruct",
        order + [("lines", Annotated[list[line_struct], M(max_length=1000)])],
        kw_only=True,
    )
    line_dict = TypedDict(
        "LineDict",
        {f[0]: NotRequired[f[1]] if len(f) == 3 else f[1] for f in line},
    )
    order_dict = TypedDict(
        "OrderDict",
        {**{f[0]: f[1] for f in order}, "lines": Annotated[list[line_dict], M(max_length=1000)]},
    )
    return order_struct, order_dict


def struct_as_dict(value):
    """An OrderStruct as the dict the plan returns: unset fields left out."""
    import msgspec

    if isinstance(value, msgspec.Struct):
        return {
            k: struct_as_dict(v)
            for k, v in msgspec.structs.asdict(value).items()
            if v is not msgspec.UNSET
        }
    if isinstance(value, list):
        return [struct_as_dict(v) for v in value]
    return value
