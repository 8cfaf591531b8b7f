"""Payload validation: FieldPlan.execute against Python validators of the same schema.

One realistic sign-up payload (12 fields: text with length and pattern, bounded integer, float,
bool, ISO date and datetime, UUID, decimal with digits and places, choice, enumeration, a list of
integers and a nested address of 3 fields), validated by:
- FieldPlan.execute;
- an idiomatic pure-Python validator built from the same field list (target: at least 5x
  faster than it);
- pydantic-core's SchemaValidator of an equivalent typed-dict schema, and msgspec.convert to an
  equivalent TypedDict, when installed (target: faster than both). msgspec has no digit or
  place constraints for decimals, so its schema checks one constraint fewer.
Every validator is checked to give the same dictionary before it is timed.

The decline path (the first field invalid) is timed against the accept path of the same plan
(target: cheaper), and against the pure-Python validator rejecting the same payload.
"""

import datetime as dt
import decimal
import enum
import os
import re
import sys
import uuid
from typing import Annotated, Literal, TypedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import compare, report  # noqa: E402

from velmora import _dataengine as de  # noqa: E402

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags


class Role(enum.Enum):
    ADMIN = "admin"
    EDITOR = "editor"
    VIEWER = "viewer"


USERNAME = re.compile(r"^[a-z][a-z0-9_]*$")
TIERS = frozenset({"free", "pro", "team"})

PAYLOAD = {
    "username": "ada_lovelace",
    "age": 36,
    "score": 97.5,
    "active": True,
    "birthday": "1815-12-10",
    "signed_up": "2024-03-01T09:30:00",
    "id": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
    "balance": "1234.50",
    "tier": "pro",
    "role": "editor",
    "tags": [3, 14, 15, 92],
    "address": {"street": "12 St James's Square", "city": "London", "zip": "SW1Y 4LB"},
}
DECLINED_PAYLOAD = dict(PAYLOAD, username="Ada Lovelace!")  # the first field fails its pattern

EXPECTED = {
    "username": "ada_lovelace",
    "age": 36,
    "score": 97.5,
    "active": True,
    "birthday": dt.date(1815, 12, 10),
    "signed_up": dt.datetime(2024, 3, 1, 9, 30),
    "id": uuid.UUID("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"),
    "balance": decimal.Decimal("1234.50"),
    "tier": "pro",
    "role": Role.EDITOR,
    "tags": [3, 14, 15, 92],
    "address": {"street": "12 St James's Square", "city": "London", "zip": "SW1Y 4LB"},
}


# FieldPlan ------------------------------------------------------------------------------------


def add(plan, name, code, container=C.NONE, flags=F.REQUIRED, **constraints):
    args = dict(default_value=None, min_value=None, max_value=None, min_length=-1, max_length=-1)
    args.update(constraints)
    plan.add(name, code, container, flags, **args)


def build_plan():
    address = de.FieldPlan()
    add(address, "street", T.STR, max_length=100)
    add(address, "city", T.STR, max_length=60)
    add(address, "zip", T.STR, max_length=10)

    plan = de.FieldPlan()
    add(plan, "username", T.STR, min_length=3, max_length=32, pattern=USERNAME)
    add(plan, "age", T.INT, min_value=0, max_value=150)
    add(plan, "score", T.FLOAT)
    add(plan, "active", T.BOOL)
    add(plan, "birthday", T.DATE)
    add(plan, "signed_up", T.DATETIME)
    add(plan, "id", T.UUID)
    add(plan, "balance", T.DECIMAL, max_digits=10, decimal_places=2)
    add(plan, "tier", T.CHOICE, choices=TIERS)
    add(plan, "role", T.ENUM, enum_cls=Role, enum_by_value={m.value: m for m in Role},
        enum_by_name=dict(Role.__members__))
    add(plan, "tags", T.INT, C.LIST)
    add(plan, "address", T.NESTED, nested_plan=address)
    return plan


# An idiomatic pure-Python validator -----------------------------------------------------------


class Invalid(ValueError):
    pass


def as_str(v):
    if type(v) is not str or not v:
        raise Invalid("expected a non-empty string")
    return v


def as_int(v):
    if type(v) is int:
        return v
    if type(v) is float and v.is_integer():
        return int(v)
    if type(v) is str:
        try:
            return int(v)
        except ValueError:
            raise Invalid("expected an integer") from None
    raise Invalid("expected an integer")


def as_float(v):
    if type(v) is float or (type(v) is int):
        return float(v)
    if type(v) is str:
        try:
            return float(v)
        except ValueError:
            raise Invalid("expected a number") from None
    raise Invalid("expected a number")


def as_bool(v):
    if type(v) is not bool:
        raise Invalid("expected a bool")
    return v


def iso(cls):
    def parse(v):
        if type(v) is cls:
            return v
        if type(v) is not str:
            raise Invalid(f"expected a {cls.__name__}")
        try:
            return cls.fromisoformat(v)
        except ValueError:
            raise Invalid(f"invalid {cls.__name__}") from None

    return parse


def as_uuid(v):
    if type(v) is uuid.UUID:
        return v
    try:
        return uuid.UUID(v)
    except (TypeError, ValueError, AttributeError):
        raise Invalid("invalid UUID") from None


def as_decimal(v):
    if type(v) is decimal.Decimal:
        return v
    if type(v) not in (str, int):
        raise Invalid("expected a decimal")
    try:
        d = decimal.Decimal(v)
    except decimal.InvalidOperation:
        raise Invalid("invalid decimal") from None
    if not d.is_finite():
        raise Invalid("invalid decimal")
    return d


class Field:
    def __init__(self, name, coerce, *checks):
        self.name, self.coerce, self.checks = name, coerce, checks


def length(lo=None, hi=None):
    def check(v):
        if (lo is not None and len(v) < lo) or (hi is not None and len(v) > hi):
            raise Invalid("bad length")

    return check


def matches(pattern):
    def check(v):
        if pattern.search(v) is None:
            raise Invalid("does not match")

    return check


def between(lo, hi):
    def check(v):
        if v < lo or v > hi:
            raise Invalid("out of range")

    return check


def digits(max_digits, places):
    def check(v):
        t = v.as_tuple()
        if len(t.digits) > max_digits or (t.exponent < 0 and -t.exponent > places):
            raise Invalid("too many digits")

    return check


def one_of(choices):
    def check(v):
        if v not in choices:
            raise Invalid("not a choice")

    return check


def enum_of(cls):
    by_value = {m.value: m for m in cls}

    def coerce(v):
        if isinstance(v, cls):
            return v
        try:
            return by_value[v]
        except (KeyError, TypeError):
            pass
        try:
            return cls.__members__[v]
        except (KeyError, TypeError):
            raise Invalid("not a member") from None

    return coerce


def list_of(coerce):
    def build(v):
        if type(v) not in (list, tuple):
            raise Invalid("expected a list")
        return [coerce(item) for item in v]

    return build


class Schema:
    def __init__(self, *fields):
        self.fields = fields

    def validate(self, payload):
        if type(payload) is not dict:
            raise Invalid("expected an object")
        out = {}
        for f in self.fields:
            try:
                value = payload[f.name]
            except KeyError:
                raise Invalid(f"{f.name}: required") from None
            value = f.coerce(value)
            for check in f.checks:
                check(value)
            out[f.name] = value
        return out

    def __call__(self, value):  # nested use
        return self.validate(value)


ADDRESS = Schema(
    Field("street", as_str, length(hi=100)),
    Field("city", as_str, length(hi=60)),
    Field("zip", as_str, length(hi=10)),
)
SIGN_UP = Schema(
    Field("username", as_str, length(3, 32), matches(USERNAME)),
    Field("age", as_int, between(0, 150)),
    Field("score", as_float),
    Field("active", as_bool),
    Field("birthday", iso(dt.date)),
    Field("signed_up", iso(dt.datetime)),
    Field("id", as_uuid),
    Field("balance", as_decimal, digits(10, 2)),
    Field("tier", as_str, one_of(TIERS)),
    Field("role", enum_of(Role)),
    Field("tags", list_of(as_int)),
    Field("address", ADDRESS),
)


def python_validate(payload):
    try:
        return SIGN_UP.validate(payload)
    except Invalid:
        return None


# Peers, when installed ------------------------------------------------------------------------


def pydantic_validator():
    try:
        import pydantic_core
        from pydantic_core import core_schema as cs
    except ImportError:
        return None

    def field(schema):
        return cs.typed_dict_field(schema, required=True)

    address = cs.typed_dict_schema({
        "street": field(cs.str_schema(min_length=1, max_length=100)),
        "city": field(cs.str_schema(min_length=1, max_length=60)),
        "zip": field(cs.str_schema(min_length=1, max_length=10)),
    })
    schema = cs.typed_dict_schema({
        "username": field(cs.str_schema(min_length=3, max_length=32, pattern=USERNAME.pattern)),
        "age": field(cs.int_schema(ge=0, le=150)),
        "score": field(cs.float_schema(allow_inf_nan=False)),
        "active": field(cs.bool_schema(strict=True)),
        "birthday": field(cs.date_schema()),
        "signed_up": field(cs.datetime_schema()),
        "id": field(cs.uuid_schema()),
        "balance": field(cs.decimal_schema(max_digits=10, decimal_places=2, allow_inf_nan=False)),
        "tier": field(cs.literal_schema(sorted(TIERS))),
        "role": field(cs.enum_schema(Role, list(Role.__members__.values()))),
        "tags": field(cs.list_schema(cs.int_schema())),
        "address": field(address),
    })
    return pydantic_core.SchemaValidator(schema).validate_python


def msgspec_converter():
    try:
        import msgspec
    except ImportError:
        return None
    Meta = msgspec.Meta

    class Address(TypedDict):
        street: Annotated[str, Meta(min_length=1, max_length=100)]
        city: Annotated[str, Meta(min_length=1, max_length=60)]
        zip: Annotated[str, Meta(min_length=1, max_length=10)]

    class SignUp(TypedDict):
        username: Annotated[str, Meta(min_length=3, max_length=32, pattern=USERNAME.pattern)]
        age: Annotated[int, Meta(ge=0, le=150)]
        score: float
        active: bool
        birthday: dt.date
        signed_up: dt.datetime
        id: uuid.UUID
        balance: decimal.Decimal
        tier: Literal["free", "pro", "team"]
        role: Role
        tags: list[int]
        address: Address

    def convert(payload):
        return msgspec.convert(payload, SignUp)

    return convert


# Timing ---------------------------------------------------------------------------------------

UNROLL = 20


def batch(fn, arg):
    """A no-argument function that calls fn(arg) UNROLL times."""
    src = "def run(fn=fn, a=a):\n" + "    fn(a)\n" * UNROLL
    env = {"fn": fn, "a": arg}
    exec(src, env)
    return env["run"]


def run(quick=False):
    number = 50 if quick else 500
    repeat = 3 if quick else 9
    plan = build_plan()

    assert plan.execute(PAYLOAD) == EXPECTED
    assert python_validate(PAYLOAD) == EXPECTED
    assert plan.execute(DECLINED_PAYLOAD) is None
    assert python_validate(DECLINED_PAYLOAD) is None

    rows = [
        compare("FieldPlan.execute vs Python validator, accept", batch(plan.execute, PAYLOAD),
                batch(python_validate, PAYLOAD), number, repeat, target=">= 5x faster",
                check=lambda s: s >= 5),
    ]
    peers = [("pydantic-core", pydantic_validator()), ("msgspec", msgspec_converter())]
    for label, peer in peers:
        if peer is None:
            print(f"bench_validation: {label} not installed, skipped", file=sys.stderr)
            continue
        assert peer(PAYLOAD) == EXPECTED, label
        rows.append(compare(f"FieldPlan.execute vs {label}, accept", batch(plan.execute, PAYLOAD),
                            batch(peer, PAYLOAD), number, repeat, target="faster",
                            check=lambda s: s > 1))
    rows += [
        compare("FieldPlan.execute decline vs its accept",
                batch(plan.execute, DECLINED_PAYLOAD), batch(plan.execute, PAYLOAD), number,
                repeat, target="decline cheaper", check=lambda s: s > 1),
        compare("FieldPlan.execute vs Python validator, decline",
                batch(plan.execute, DECLINED_PAYLOAD), batch(python_validate, DECLINED_PAYLOAD),
                number, repeat),
    ]
    for r in rows:
        r.ours /= UNROLL
        r.peer /= UNROLL
    return rows


if __name__ == "__main__":
    report(run(quick="--quick" in sys.argv))
