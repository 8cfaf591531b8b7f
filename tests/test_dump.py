"""FieldPlan.dump_json: the framework's serializer's bytes, written natively, or None.

Every case runs beside the reference (dump_cases.agree): where dump_json writes, its bytes are the
reference's; where the reference raises, dump_json declines. The tables say in addition which
forms must be written natively and which must decline.
"""

import base64
import collections
import dataclasses
import datetime as dt
import decimal
import enum
import math
import os
import random
import struct
import sys
import sysconfig
import uuid
from pathlib import Path

import pytest
from dump_cases import Spec, agree, dump_python, framework_default, iso_duration
from helpers import assert_no_leak, in_child
from velmora import _dataengine as de

T = de.TypeCode
C = de.ContainerKind
R = de.DeclineReason
PLAIN = bool(os.environ.get("VELMORA_PLAIN_PATHS"))


class Colour(enum.Enum):
    RED = "red"
    BLUE = 2


class Level(enum.IntEnum):
    LOW = 1


class Tone(enum.StrEnum):
    SOFT = "soft"


class Perm(enum.Flag):
    R = 4
    W = 2


class Pair(enum.Enum):
    ONE = (1, "one")


class Nested(enum.Enum):
    INNER = Colour.RED


class Day(enum.Enum):
    FIRST = dt.date(2024, 1, 1)


class ValueOverride(enum.Enum):
    A = 1

    @property
    def value(self):
        return "overridden"


class MyInt(int):
    def __repr__(self):
        return "never"

    __str__ = __repr__


class MyFloat(float):
    def __repr__(self):
        return "never"


class MyStr(str):
    def __str__(self):
        return "never"


class MyList(list):
    pass


class MyDict(dict):
    def items(self):
        return [("changed", 1)]


class MyUUID(uuid.UUID):
    def __str__(self):
        return "custom"


class MyDate(dt.date):
    def isoformat(self):
        return "custom"


class MyDecimal(decimal.Decimal):
    def __str__(self):
        return "custom"


class MyDelta(dt.timedelta):
    pass


class MyBytes(bytes):
    pass


class MySet(set):
    pass


class PyTz(dt.tzinfo):
    def utcoffset(self, when):
        return dt.timedelta(hours=1)


Point = collections.namedtuple("Point", "x y")
UTC = dt.UTC
TZ = dt.timezone(dt.timedelta(hours=5, minutes=30))
TZ_NAMED = dt.timezone(-dt.timedelta(hours=3, minutes=30, seconds=15, microseconds=5), "odd")


def circular_list():
    a = [1]
    a.append(a)
    return a


def circular_dict():
    d = {}
    d["self"] = d
    return d


def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


# (value, native): True must be written natively, False must decline, None either.
VALUES = [
    (None, True),
    (True, True),
    (False, True),
    (0, True),
    (-1, True),
    (2**63 - 1, True),
    (-(2**63), True),
    (2**63, True),
    (-(2**200), True),
    (10**5000, False),  # past the interpreter's digit limit: the reference raises
    (MyInt(7), True),
    (Level.LOW, True),
    (0.0, True),
    (-0.0, True),
    (1.5, True),
    (0.1, True),
    (1e16, True),
    (1e15, True),
    (123456789012345.6, True),
    (5e-324, True),
    (1.7976931348623157e308, True),
    (-(2.0**53), True),
    (2.0**53 - 1, True),
    (MyFloat(2.5), True),
    (math.nan, False),
    (math.inf, False),
    (-math.inf, False),
    (MyFloat("nan"), False),
    ("", True),
    ("plain", True),
    ('"\\', True),
    ("\x00\x01\x1f\x7f", True),
    ("\b\f\n\r\t", True),
    ("é", True),
    ("€ and é", True),
    ("😀", True),
    ("\u2028\u2029", True),
    ("\ud800", False),  # a lone surrogate: the UTF-8 encode raises
    ("a\udfffb", False),
    ("é\ud83d", False),
    (MyStr("sub"), True),
    (Tone.SOFT, True),
    ([], True),
    ([1, "a", None, 2.5], True),
    ((1, 2), True),
    (deep(50), True),
    (deep(1000), None),
    (circular_list(), False),
    (MyList([1]), False),
    (Point(1, 2), False),
    ({}, True),
    ({"a": 1, "b": [True]}, True),
    ({1: "i", 1.5: "f", None: "n", -0.5: "z"}, True),
    ({True: "t", False: "f"}, True),
    ({2**70: 1}, True),
    ({(1, 2): 0}, False),  # keys must be str, int, float, bool or None
    ({math.nan: 1}, False),
    ({"\ud800": 1}, False),
    (circular_dict(), False),
    (collections.OrderedDict(), True),
    (MyDict(), True),
    (MyDict(a=1), False),
    (collections.OrderedDict(a=1), False),
    (dt.date(2024, 1, 2), True),
    (dt.date(1, 1, 1), True),
    (dt.date(9999, 12, 31), True),
    (dt.datetime(2024, 1, 2, 3, 4, 5), True),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 6), True),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 600000, tzinfo=UTC), True),
    (dt.datetime(2024, 1, 2, tzinfo=TZ), True),
    (dt.datetime(2024, 1, 2, tzinfo=TZ_NAMED), True),
    (dt.datetime(2024, 1, 2, fold=1, tzinfo=TZ), True),
    (dt.datetime(2024, 1, 2, tzinfo=PyTz()), False),
    (dt.time(), True),
    (dt.time(23, 59, 59, 999999), True),
    (dt.time(1, 2, tzinfo=TZ_NAMED), True),
    (dt.time(1, 2, tzinfo=PyTz()), False),
    (MyDate(2024, 1, 2), False),
    (uuid.UUID(int=0), True),
    (uuid.UUID(int=2**128 - 1), True),
    (uuid.UUID("12345678-1234-5678-1234-567812345678"), True),
    (MyUUID(int=5), False),
    (decimal.Decimal("1.50"), True),
    (decimal.Decimal("-0"), True),
    (decimal.Decimal("1E+3"), True),
    (decimal.Decimal("NaN"), True),
    (decimal.Decimal("-sNaN"), True),
    (decimal.Decimal("-Infinity"), True),
    (decimal.Decimal("123456789.123456789e-30"), True),
    (MyDecimal("1"), False),
    (dt.timedelta(0), True),
    (dt.timedelta(microseconds=-1), True),
    (dt.timedelta(days=1, seconds=3723, microseconds=500000), True),
    (dt.timedelta(seconds=-1), True),
    (dt.timedelta(microseconds=10), True),
    (dt.timedelta.max, True),
    (dt.timedelta.min, True),
    (MyDelta(1), False),
    (b"", True),
    (b"a", True),
    (b"ab", True),
    (b"abc", True),
    (bytes(range(256)), True),
    (bytearray(b"xyz!"), True),
    (MyBytes(b"x"), False),
    (memoryview(b"x"), False),
    (set(), True),
    ({1, 2, 3}, True),
    (frozenset({"a", "b"}), True),
    ({(1, 2)}, True),
    (MySet({1}), False),
    (Colour.RED, True),
    (Colour.BLUE, True),
    (Perm.R, True),
    (Perm.R | Perm.W, True),
    (Pair.ONE, True),
    (Nested.INNER, True),
    (Day.FIRST, True),
    (ValueOverride.A, False),
    (object(), False),
    (1j, False),
    (print, False),
]


def one_field(code=T.PASSTHROUGH):
    return Spec(("v", code))


@pytest.mark.parametrize(
    ("value", "native"), VALUES, ids=[f"{i}-{type(v).__name__}" for i, (v, _) in enumerate(VALUES)]
)
def test_a_value_is_written_as_the_reference_writes_it(value, native):
    got = agree(one_field(), {"v": value})
    if native is not None:
        assert (got is not None) == native, got


def test_the_field_code_does_not_change_how_a_value_is_written():
    # The value's own type decides: an int in a STR field is an int.
    for code in (T.STR, T.INT, T.DATE, T.UUID, T.ENUM, T.JSON, 77):
        assert agree(one_field(code), {"v": 5}) == b'{"v":5}'


# --- the common forms --------------------------------------------------------------------------


def common_spec():
    return Spec(
        ("id", T.INT),
        ("title", T.STR),
        ("price", T.DECIMAL),
        ("at", T.DATETIME),
        ("ref", T.UUID),
        ("tags", T.STR, C.LIST),
        ("colour", T.ENUM),
        ("score", T.FLOAT),
        ("active", T.BOOL),
    )


COMMON = {
    "id": 7,
    "title": "Le Petit Prince",
    "price": decimal.Decimal("12.50"),
    "at": dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
    "ref": uuid.UUID("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"),
    "tags": ["fiction", "classic"],
    "colour": Colour.RED,
    "score": 4.25,
    "active": True,
}


class Plain:
    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)


@dataclasses.dataclass
class Record:
    id: int
    title: str
    price: decimal.Decimal
    at: dt.datetime
    ref: uuid.UUID
    tags: list
    colour: Colour
    score: float = 0.0
    active: bool = False


@dataclasses.dataclass(slots=True)
class SlotRecord:
    id: int
    title: str
    price: decimal.Decimal
    at: dt.datetime
    ref: uuid.UUID
    tags: list
    colour: Colour
    score: float = 0.0
    active: bool = False


SHAPES = {
    "dict": lambda: dict(COMMON),
    "instance": lambda: Plain(**COMMON),
    "dataclass": lambda: Record(**COMMON),
    "slots": lambda: SlotRecord(**COMMON),
    "hydrated": lambda: hydrated(),
}


def hydrated():
    # What RowPlan.execute makes: values written straight into the instance's __dict__.
    obj = Plain.__new__(Plain)
    obj.__dict__.update(COMMON)
    return obj


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("many", [False, True])
def test_the_common_forms_are_written_natively(shape, many):
    spec = common_spec()
    value = [SHAPES[shape](), None, SHAPES[shape]()] if many else SHAPES[shape]()
    assert agree(spec, value) is not None
    assert spec.native.explain_dump(value) is None


def test_an_aware_datetime_of_a_zoneinfo_zone_is_written_natively():
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        paris = zoneinfo.ZoneInfo("Europe/Paris")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone data")
    # The hour that repeats when the clocks go back: fold picks the offset.
    values = [dt.datetime(2023, 10, 29, 2, 30, fold=f, tzinfo=paris) for f in (0, 1)]
    values += [dt.datetime(2024, 7, 1, tzinfo=paris), dt.time(1, tzinfo=paris)]
    got = agree(one_field(), {"v": values})
    assert got is not None
    assert b"+02:00" in got and b"+01:00" in got


def test_a_decimal_is_written_as_the_threads_context_shows_it():
    spec = one_field()
    with decimal.localcontext() as ctx:
        ctx.capitals = 0
        assert agree(spec, {"v": decimal.Decimal("1E+3")}) == b'{"v":"1e+3"}'


# --- sources -----------------------------------------------------------------------------------


class WithProperty:
    @property
    def a(self):
        return 1


class WithGetattr:
    def __getattr__(self, name):
        return 2


class Raising:
    def __get__(self, obj, owner):
        raise RuntimeError("descriptor")


class WithRaisingDescriptor:
    a = Raising()


class WithClassDefault:
    a = 3  # a plain class attribute: getattr finds it where the instance has none


class Slotted:
    __slots__ = ("a", "b")


class WithGetattribute:
    def __getattribute__(self, name):
        return 4


def slotted(**kw):
    s = Slotted()
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def with_dict_a(cls, value):
    obj = cls()
    obj.__dict__["a"] = value
    return obj


# (source factory, native) for a plan of the fields a and b.
SOURCES = [
    (lambda: {"a": 1, "b": 2}, True),
    (lambda: {"b": 2, "a": 1}, True),  # out of plan order
    (lambda: {"a": 1}, True),  # b is left out
    (lambda: {}, True),
    (lambda: {"a": 1, 5: "x"}, True),
    (lambda: {MyStr("a"): 1}, False),  # a key whose comparison could run Python code
    (lambda: MyDict(a=1), False),
    (lambda: Plain(a=1, b=2), True),
    (lambda: Plain(b=2), True),
    (lambda: Plain(), True),
    (lambda: slotted(a=1, b=2), True),
    (lambda: slotted(b=2), True),  # an unset slot is absent
    (WithClassDefault, True),
    (lambda: with_dict_a(WithClassDefault, 9), True),
    (WithProperty, False),
    (WithGetattr, False),
    (WithGetattribute, False),
    (WithRaisingDescriptor, False),
    (lambda: None, True),  # getattr(None, "a") finds nothing
    (lambda: (1, 2), True),
    (lambda: Point(1, 2), True),  # no field named x or y
    (lambda: 5, True),
    (lambda: "text", True),
]


@pytest.mark.parametrize(("make", "native"), SOURCES)
@pytest.mark.parametrize("many", [False, True])
def test_a_source_is_read_as_the_reference_reads_it(make, native, many):
    spec = Spec(("a", T.INT), ("b", T.INT))
    value = [make(), make()] if many else make()
    got = agree(spec, value)
    assert (got is not None) == native, got


def test_a_named_field_that_the_class_defines_declines():
    # str.upper, tuple.count: getattr would return a bound method, the reference then raises.
    assert agree(Spec(("upper",)), "text") is None
    assert agree(Spec(("count",)), (1,)) is None
    assert agree(Spec(("x",)), Point(1, 2)) is None  # a namedtuple field is a descriptor


@pytest.mark.parametrize(
    "names",
    [("a", "a"), ("a", 1), ("a", ("t",)), ("é\n", "b")],
)
def test_names(names):
    spec = Spec(*[(n,) for n in names])
    for source in ({"a": 1}, {1: 2, "a": 3}, {("t",): 1}, {"é\n": 1, "b": 2}, Plain(a=1)):
        agree(spec, source)
    # A name that is a str but not the only field of that name declines where present.
    if names == ("a", "a"):
        assert spec.native.dump_json({"a": 1}) is None


def test_a_non_str_name_declines_only_where_present():
    spec = Spec(("a",), (1,))
    assert agree(spec, {"a": 1}) == b'{"a":1}'
    assert agree(spec, {"a": 1, 1: 2}) is None


def test_the_top_level_list_subclass_declines():
    assert agree(Spec(("a",)), MyList([{"a": 1}])) is None


# --- nested plans ------------------------------------------------------------------------------


def nested_specs(container):
    inner = Spec(("x", T.INT), ("y", T.STR))
    outer = Spec(("id", T.INT), ("child", T.NESTED, container, inner))
    return outer


NESTED_CASES = [
    (C.NONE, {"x": 1, "y": "a", "z": 0}, True),
    (C.NONE, Plain(x=1), True),
    (C.NONE, None, True),
    (C.NONE, [1, 2], True),  # an object without the fields: {}
    (C.NONE, MyDict(x=1), False),
    (C.LIST, [{"x": 1}, None, Plain(y="b")], True),
    (C.LIST, ({"x": 1},), True),
    (C.LIST, [], True),
    (C.LIST, {"k": 1}, True),  # iterating a dict gives its keys
    (C.SET, frozenset({"k"}), True),
    (C.TUPLE, "ab", False),
    (C.LIST, 5, False),  # the reference cannot iterate it
    (C.LIST, MyList([{}]), False),
    (C.DICT, {"a": {"x": 1}, "b": None, 3: {"y": "z"}}, True),
    (C.DICT, {}, True),
    (C.DICT, {(1,): {}}, False),
    (C.DICT, [{"x": 1}], False),  # a list has no items()
    (C.DICT, MyDict(a={}), False),
    (7, [{"x": 1}], True),  # any other container kind is a list comprehension
]


@pytest.mark.parametrize(("container", "child", "native"), NESTED_CASES)
def test_a_nested_field_is_written_with_its_plan(container, child, native):
    spec = nested_specs(container)
    got = agree(spec, {"id": 1, "child": child})
    assert (got is not None) == native, got


def test_nested_plans_only_with_the_nested_code_and_a_plan():
    inner = Spec(("x", T.INT))
    for code, nested in ((T.NESTED, None), (T.INT, inner)):
        spec = Spec(("c", code, C.NONE, nested))
        assert agree(spec, {"c": {"x": 1, "y": 2}}) == b'{"c":{"x":1,"y":2}}'


def test_a_self_nested_plan_writes_a_tree_and_declines_past_the_depth_limit():
    spec = Spec(("name", T.STR))
    spec.add("children", T.NESTED, C.LIST, spec)

    def tree(depth):
        node = {"name": "leaf", "children": []}
        for i in range(depth):
            node = {"name": f"n{i}", "children": [node, None]}
        return node

    assert agree(spec, tree(20)) is not None
    assert agree(spec, tree(300)) is None
    assert spec.native.explain_dump(tree(300)).reason == "TOO_DEEP"


# --- grids -------------------------------------------------------------------------------------


def cpython_float_test_values():
    test_dir = Path(sysconfig.get_paths()["stdlib"]) / "test"
    for path in (test_dir / "floating_points.txt", test_dir / "mathdata" / "floating_points.txt"):
        if path.exists():
            values = []
            for line in path.read_text().splitlines():
                line = line.split("#")[0].strip()
                if line:
                    values.append(float(line))
            return values
    return []


def random_doubles(n, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        (d,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if math.isfinite(d):
            out.append(d)
    return out


def short_decimals(n, seed):
    """Doubles read from texts of few digits, and their neighbours, at every scale where
    float.__repr__ writes no exponent and around the edges where it starts to."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        digits = rng.randint(1, 17)
        m = rng.randrange(10 ** (digits - 1), 10**digits)
        d = float(f"{m}e{rng.randint(-22, 17) - digits}")
        out += [d, -d, math.nextafter(d, math.inf), math.nextafter(d, 0.0)]
    out += [1e-4, math.nextafter(1e-4, 0.0), 9999999999999998.0, 0.1 + 0.2, 1 / 3, 2 / 3]
    return [d for d in out if d != 0.0]


def integral_doubles():
    out = []
    for e in range(0, 60):
        for k in (-2, -1, 0, 1, 2):
            out += [2.0**e + k, -(2.0**e) - k]
    for e in range(0, 22):
        out += [10.0**e, -(10.0**e), 10.0**e - 1, 10.0**e + 1]
    return out


@pytest.mark.parametrize(
    "make",
    [
        cpython_float_test_values,
        lambda: random_doubles(20000, 1),
        integral_doubles,
        lambda: [i / 8 for i in range(-2000, 2000)] + [i / 100 for i in range(-1000, 1000)],
        lambda: short_decimals(20000, 2),
    ],
    ids=["cpython", "bit-patterns", "integral", "fractions", "short-decimals"],
)
def test_floats_are_written_as_float_repr(make):
    values = make()
    if not values:
        pytest.skip("CPython's float test values are not installed")
    spec = one_field()
    got = agree(spec, {"v": values})
    assert got is not None
    # Each one alone too, so that a difference names its value.
    assert got == b'{"v":[' + b",".join(repr(v).encode() for v in values) + b"]}"


def offsets():
    out = [dt.timedelta(0)]
    for minutes in range(0, 24 * 60, 7):
        for extra in (dt.timedelta(0), dt.timedelta(seconds=13), dt.timedelta(microseconds=10)):
            d = dt.timedelta(minutes=minutes) + extra
            if d < dt.timedelta(hours=24):
                out += [d, -d]
    return out


def test_datetimes_and_times_with_every_kind_of_offset():
    values = []
    for i, off in enumerate(offsets()):
        tz = dt.timezone(off)
        values.append(
            dt.datetime(
                2000 + i % 30,
                1 + i % 12,
                1 + i % 28,
                i % 24,
                i % 60,
                i % 60,
                (i * 7919) % 1000000 if i % 3 else 0,
                tzinfo=tz,
            )
        )
        values.append(dt.time(i % 24, i % 60, i % 60, i % 2 * 5, tzinfo=tz))
    assert agree(one_field(), {"v": values}) is not None


def cpython_decimal_test_values():
    test_dir = Path(sysconfig.get_paths()["stdlib"]) / "test" / "decimaltestdata"
    if not test_dir.exists():
        return []
    out = {}
    for path in sorted(test_dir.glob("*.decTest"))[:40]:
        for line in path.read_text(errors="replace").splitlines():
            for token in line.replace("'", " ").split():
                if any(c.isdigit() for c in token) and len(token) < 60:
                    try:
                        out[token] = decimal.Decimal(token)
                    except (decimal.InvalidOperation, ValueError):
                        pass
    return [out[k] for k in sorted(out)]


def test_decimals_are_written_as_str_writes_them():
    values = cpython_decimal_test_values()
    if not values:
        pytest.skip("CPython's decimal test data is not installed")
    values += [decimal.Decimal(s) for s in ("NaN", "-sNaN123", "Infinity", "-0E-7")]
    assert agree(one_field(), {"v": values}) is not None


@pytest.mark.parametrize("capitals", [1, 0])
def test_decimals_of_every_shape_in_a_grid(capitals):
    rng = random.Random(capitals)
    values = []
    for digits in (1, 2, 7, 18, 19, 20, 38, 39, 40, 60):
        for exp in range(-30, 12, 3):
            for sign in ("", "-"):
                coefficient = str(rng.randrange(10 ** (digits - 1), 10**digits))
                values.append(decimal.Decimal(f"{sign}{coefficient}E{exp}"))
                values.append(decimal.Decimal(f"{sign}{'0' * digits}E{exp}"))
    values += [decimal.Decimal(s) for s in ("1E-999999", "9E+999999", "-0E-7", "0.0000001")]
    with decimal.localcontext() as ctx:
        ctx.capitals = capitals
        assert agree(one_field(), {"v": values}) is not None


def test_durations_in_a_grid():
    values = []
    for days in (0, 1, -1, 2, -2, 999999999, -999999999):
        for seconds in (0, 1, 59, 3723, 86399):
            for us in (0, 1, 10, 500000, 999999):
                values.append(dt.timedelta(days=days, seconds=seconds, microseconds=us))
    values = [v for v in values if dt.timedelta.min <= v <= dt.timedelta.max]
    assert agree(one_field(), {"v": values}) is not None
    assert iso_duration(dt.timedelta(days=1, seconds=3723.5)) == "P1DT3723.5S"


def test_bytes_of_every_length_are_written_as_base64():
    data = bytes(range(256)) * 2
    values = [data[:n] for n in range(0, 80)]
    expected = b'{"v":[' + b",".join(b'"' + base64.b64encode(v) + b'"' for v in values) + b"]}"
    assert agree(one_field(), {"v": values}) == expected


# --- explanations ------------------------------------------------------------------------------

EXPLAINED = [
    ({"v": math.nan}, "NOT_FINITE", "v"),
    ({"v": [1, "\ud800"]}, "NOT_ENCODABLE", "v[1]"),
    ({"v": {"k": [object()]}}, "TYPE_NOT_HANDLED", "v['k'][0]"),
    ({"v": {(1,): 1}}, "TYPE_NOT_HANDLED", "v[(1,)]"),
    ({"v": 10**5000}, "CONVERSION_RAISED", "v"),
    ({"v": circular_list()}, "TOO_DEEP", None),
    ({"v": dt.datetime(2024, 1, 1, tzinfo=PyTz())}, "TYPE_NOT_HANDLED", "v"),
]


@pytest.mark.parametrize(("value", "reason", "path"), EXPLAINED)
def test_explain_dump_says_why_and_where(value, reason, path):
    spec = one_field()
    assert spec.native.dump_json(value) is None
    d = spec.native.explain_dump(value)
    assert d.reason == reason
    if path is not None:
        assert d.path == path
    assert d.field == "v"


def test_explain_dump_of_sources():
    spec = Spec(("a", T.INT))
    assert spec.native.explain_dump([{"a": 1}, WithProperty()]).path == "[1].a"
    assert spec.native.explain_dump([{"a": 1}, WithProperty()]).reason == "ATTRIBUTE_NOT_HANDLED"
    assert spec.native.explain_dump(MyDict()).reason == "TYPE_NOT_HANDLED"
    assert spec.native.explain_dump({"a": 1}) is None


def test_stats_count_dump_json_but_not_explain_dump():
    spec = Spec(("a", T.INT))
    spec.native.dump_json({"a": 1})
    spec.native.dump_json({"a": math.nan})
    spec.native.explain_dump({"a": math.nan})
    assert spec.native.stats() == {
        "calls": 2,
        "handled": 1,
        "declined": {"NOT_FINITE": 1},
        "raised": 0,
    }


# --- the round trip ----------------------------------------------------------------------------


def test_what_execute_accepts_reads_back_through_execute_json():
    inner = de.FieldPlan()
    inner.add("n", T.INT, C.NONE, 0, None, None, None, -1, -1)
    plan = de.FieldPlan()
    rows = [
        ("s", T.STR, C.NONE),
        ("i", T.INT, C.NONE),
        ("f", T.FLOAT, C.NONE),
        ("b", T.BOOL, C.NONE),
        ("u", T.UUID, C.NONE),
        ("d", T.DATE, C.NONE),
        ("t", T.DATETIME, C.NONE),
        ("tm", T.TIME, C.NONE),
        ("dec", T.DECIMAL, C.NONE),
        ("l", T.INT, C.LIST),
        ("m", T.STR, C.DICT),
    ]
    for name, code, container in rows:
        plan.add(name, code, container, 0, None, None, None, -1, -1)
    plan.add("nest", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=inner)
    payloads = [
        {
            "s": 'é\n"x',
            "i": -(2**70),
            "f": 0.1,
            "b": False,
            "u": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
            "d": "2024-02-29",
            "t": "2024-02-29T01:02:03.000004+05:30",
            "tm": "23:59:59.5",
            "dec": "-1.50E+3",
            "l": [1, 2],
            "m": {"k": "v"},
            "nest": {"n": 3},
        },
        {"s": "x", "f": 1e300, "t": "2024-01-01T00:00:00"},
    ]
    for payload in payloads:
        validated = plan.execute(payload)
        assert validated is not None
        text = plan.dump_json(validated)
        assert text is not None
        assert plan.execute_json(text) == validated


# --- size, leaks and calls back ----------------------------------------------------------------


def test_output_of_any_size():
    spec = Spec(("s", T.STR), ("l", T.INT, C.LIST))
    big = {"s": "é" * 3_000_000 + "\n", "l": list(range(200_000))}
    got = agree(spec, big)
    assert got is not None and len(got) > 7_000_000


LEAK_CASES = [
    ("written", lambda: {"v": [1, "é", 2.5, COMMON["at"], Colour.RED, {"k": b"x"}, {1, 2}]}),
    ("written-instance", lambda: [Plain(v=decimal.Decimal("1.5")), slotted(a=1)]),
    ("declined-type", lambda: {"v": [1, object()]}),
    ("declined-surrogate", lambda: {"v": {"k": "\ud800"}}),
    ("declined-deep", lambda: {"v": deep(200)}),
    ("declined-int", lambda: {"v": [10**5000]}),
    ("declined-attribute", lambda: [Plain(v=1), WithProperty()]),
    ("declined-tz", lambda: {"v": dt.datetime(2024, 1, 1, tzinfo=PyTz())}),
]


@pytest.mark.parametrize(("name", "make"), LEAK_CASES, ids=[n for n, _ in LEAK_CASES])
@pytest.mark.parametrize("method", ["dump_json", "explain_dump"])
def test_dump_keeps_nothing(name, make, method):
    spec = one_field()
    value = make()
    run = getattr(spec.native, method)
    refs = sys.getrefcount(value)
    assert_no_leak(lambda: run(value))
    assert sys.getrefcount(value) == refs


class CallsBack:
    """Every hook that Python code could hang on a source or a value, each recording its call
    and changing the plan and the data."""

    def __init__(self, spec, data):
        self.spec, self.data, self.calls = spec, data, []

    def hit(self, what):
        self.calls.append(what)
        self.data.clear()
        try:
            self.spec.native.add("late", T.INT, C.NONE, 0, None, None, None, -1, -1)
        except RuntimeError:
            pass


@in_child
def test_callbacks_are_never_run_and_the_dump_declines():
    spec = Spec(("a", T.INT), ("b", T.INT))
    data = [1, 2, 3]
    hooks = CallsBack(spec, data)

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            hooks.hit("__eq__")
            return False

    class Getattr:
        def __getattr__(self, name):
            hooks.hit("__getattr__")
            return data

    class Prop:
        @property
        def a(self):
            hooks.hit("property")
            return data

    class Tz(dt.tzinfo):
        def utcoffset(self, when):
            hooks.hit("utcoffset")
            return None

    class Str(uuid.UUID):
        def __str__(self):
            hooks.hit("__str__")
            return "x"

    class Items(dict):
        def items(self):
            hooks.hit("items")
            return []

    values = [
        {"a": data, Key("b"): 1},
        Getattr(),
        Prop(),
        {"a": data, "b": dt.datetime(2024, 1, 1, tzinfo=Tz())},
        {"a": data, "b": Str(int=1)},
        {"a": data, "b": Items(k=1)},
    ]
    for value in values:
        before = len(spec.native)
        assert spec.native.dump_json([value]) is None
        assert spec.native.explain_dump(value) is not None
        assert len(spec.native) == before
    assert hooks.calls == []
    assert data == [1, 2, 3]


@in_child
def test_a_plan_changed_between_calls_is_read_afresh():
    spec = Spec(("a", T.INT))
    assert spec.native.dump_json({"a": 1, "b": 2}) == b'{"a":1}'
    spec.add("b", T.INT)
    assert agree(spec, {"a": 1, "b": 2}) == b'{"a":1,"b":2}'
    spec.add("a", T.INT)  # now twice
    assert spec.native.dump_json({"a": 1}) is None


def test_the_reference_helpers():
    assert framework_default(Colour.RED) == "red"
    assert dump_python(Spec(("a",)), [None, {"a": 1}]) == b'[null,{"a":1}]'
    with pytest.raises(TypeError):
        framework_default(object())


# --- Ctrl-C ------------------------------------------------------------------------------------

# A list of instances sized for about a second of dump_json, dumped again while the parent sends
# SIGINT a tenth of the way in.
LONG_DUMP = """
import gc, json, signal, sys, time
from velmora import _dataengine as de

signal.signal(signal.SIGINT, signal.default_int_handler)
HANDLER = sys.argv[1]
T = de.TypeCode


class Book:
    def __init__(self, i):
        self.id, self.title, self.tags = i, "t%d" % i, ["a", "b"]


plan = de.FieldPlan()
for name in ("id", "title", "tags"):
    plan.add(name, T.PASSTHROUGH, 0, 0, None, None, None, -1, -1)


def timed(books):
    start = time.perf_counter()
    out = plan.dump_json(books)
    return out, time.perf_counter() - start


_, took = timed([Book(i) for i in range(20000)])
size = max(20000, min(800_000, int(20000 * 0.25 / took)))
books = [Book(i) for i in range(size)]
out, full = timed(books)
assert out is not None
del out
if HANDLER == "returns":
    ran = []
    signal.signal(signal.SIGINT, lambda signum, frame: ran.append(True))
gc.collect()
refs = sys.getrefcount(books[0])
blocks = sys.getallocatedblocks()
print(json.dumps({"full": full}), flush=True)
start = time.perf_counter()
result = None
try:
    result = plan.dump_json(books)
    outcome = "none" if result is None else "bytes"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
elapsed = time.perf_counter() - start
del result
gc.collect()
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "refs": sys.getrefcount(books[0]) - refs,
                  "blocks": sys.getallocatedblocks() - blocks}), flush=True)
"""


@pytest.mark.quiet
@pytest.mark.parametrize(
    ("handler", "outcome"), [("default", "KeyboardInterrupt"), ("returns", "none")]
)
def test_a_long_dump_stays_interruptible(handler, outcome):
    import json
    import signal
    import subprocess
    import time

    child = subprocess.Popen(
        [sys.executable, "-c", LONG_DUMP, handler],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        measured = json.loads(child.stdout.readline() or "null")
        assert measured, child.communicate(timeout=60)[1]
        time.sleep(measured["full"] * 0.1)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    report = json.loads(out)
    assert report["outcome"] == outcome, report
    assert report["elapsed"] < measured["full"] * 0.6, (measured, report)
    assert report["refs"] == 0 and report["blocks"] < 200, report


# --- what is kept about a source's class -------------------------------------------------------


def test_a_class_changed_after_a_dump_is_read_afresh():
    class Changing:
        pass

    spec = Spec(("a", T.INT))
    obj = Changing()
    obj.a = 1
    assert agree(spec, obj) == b'{"a":1}'
    Changing.a = property(lambda self: 2)  # now getattr runs Python code
    assert agree(spec, obj) is None
    del Changing.a
    assert agree(spec, obj) == b'{"a":1}'
    Changing.__getattr__ = lambda self, name: 3
    assert agree(spec, Changing()) is None


def test_a_slot_member_of_another_class_is_refused_as_getattr_refuses_it():
    class Borrower:
        a = Slotted.__dict__["a"]  # a member of Slotted: getattr on a Borrower raises TypeError

    assert agree(Spec(("a", T.INT)), Borrower()) is None


def test_instances_of_several_classes_in_one_list():
    spec = Spec(("a", T.INT), ("b", T.INT))
    value = [Plain(a=1), slotted(a=2, b=3), hydrated_ab(), WithClassDefault(), Plain(b=4)] * 3
    assert agree(spec, value) is not None


def hydrated_ab():
    obj = Plain.__new__(Plain)
    obj.__dict__.update(b=5, a=6)  # out of plan order
    return obj


def test_a_large_first_source_does_not_size_the_whole_output():
    # Room for the rest is estimated from the first source; a first one far larger than the
    # others must not ask for that many times its size.
    spec = Spec(("s", T.STR))
    value = [{"s": "x" * 5_000_000}] + [{"s": "y"}] * 300_000
    got = spec.native.dump_json(value)
    assert got is not None and len(got) == 5_000_000 + 10 * 300_000 + 10
    assert got == dump_python(spec, value)
