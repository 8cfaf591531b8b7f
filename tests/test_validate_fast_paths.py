"""The validation shortcuts give the answers of the calls they stand for: bounds compared without
rich comparison, a decimal's finiteness read from its text, a compiled pattern's search found
once. Each grid runs the plan and the Python expression it stands for on the same values."""

import decimal
import enum
import itertools
import math
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st
from velmora import _dataengine as de

T, F = de.TypeCode, de.FieldFlags


def one_field(code, **constraints):
    plan = de.FieldPlan()
    args = dict(default_value=None, min_value=None, max_value=None, min_length=-1, max_length=-1)
    args.update(constraints)
    plan.add("v", code, 0, F.REQUIRED, **args)
    return plan


def accepted(plan, value):
    out = plan.execute({"v": value})
    return None if out is None else out["v"]


EDGE_INTS = [
    0,
    1,
    -1,
    2**31,
    -(2**31),
    2**62,
    2**63 - 1,
    -(2**63),
    2**63,
    -(2**63) - 1,
    2**64,
    10**30,
    -(10**30),
]
EDGE_FLOATS = [0.0, -0.0, 1.5, -1.5, 1e308, -1e308, math.inf, -math.inf, math.nan, 5e-324]


@pytest.mark.parametrize("lo, hi", list(itertools.product(EDGE_INTS + [None], repeat=2)))
def test_int_bounds_match_python_comparison(lo, hi):
    plan = one_field(T.INT, min_value=lo, max_value=hi)
    for v in EDGE_INTS:
        ok = (lo is None or not v < lo) and (hi is None or not v > hi)
        assert (accepted(plan, v) is not None) == ok, (v, lo, hi)


@pytest.mark.parametrize(
    "lo, hi", list(itertools.product(EDGE_FLOATS + [None, 1, 2**63], repeat=2))
)
def test_float_bounds_match_python_comparison(lo, hi):
    plan = one_field(T.FLOAT, min_value=lo, max_value=hi)
    for v in EDGE_FLOATS + [1, 2**63]:
        got = plan.execute({"v": v})
        want = v if isinstance(v, float) else float(v)
        if not math.isfinite(want):
            assert got is None
            continue
        ok = (lo is None or not want < lo) and (hi is None or not want > hi)
        assert (got is not None) == ok, (v, lo, hi)


@given(st.integers(), st.integers(), st.integers())
def test_int_bounds_any_size(v, lo, hi):
    plan = one_field(T.INT, min_value=lo, max_value=hi)
    assert (accepted(plan, v) is not None) == (lo <= v <= hi)


DECIMAL_TEXTS = [
    "1",
    "-1",
    "1.50",
    "0",
    "-0",
    "1e5",
    "1E-5",
    "12E+5",
    " 1 ",
    "1_000",
    "+2.5",
    "NaN",
    "nan",
    "-NaN",
    "sNaN",
    "Inf",
    "-Infinity",
    "infinity",
    "١٢٫٥",
    "1.2.3",
    "",
    "0x10",
    "1e999999999",
    "9" * 40,
]


@pytest.mark.parametrize("text", DECIMAL_TEXTS)
@pytest.mark.parametrize("constraints", [{}, {"max_digits": 5}, {"decimal_places": 2}])
def test_decimal_text_gives_what_the_constructor_and_is_finite_say(text, constraints):
    try:
        d = decimal.Decimal(text)
    except decimal.InvalidOperation:
        d = None
    got = one_field(T.DECIMAL, **constraints).execute({"v": text})
    if d is None or not d.is_finite():
        assert got is None
        return
    sign, digits, exponent = d.as_tuple()
    ok = ("max_digits" not in constraints or len(digits) <= constraints["max_digits"]) and (
        "decimal_places" not in constraints or -exponent <= constraints["decimal_places"]
    )
    if ok:
        assert got is not None and got["v"] == d and str(got["v"]) == str(d)
    else:
        assert got is None


@given(st.text(alphabet="0123456789.eE+-_ naNifIty", max_size=12))
def test_decimal_any_text(text):
    try:
        d = decimal.Decimal(text)
        want = d if d.is_finite() else None
    except decimal.InvalidOperation:
        want = None
    got = accepted(one_field(T.DECIMAL), text)
    assert (got is None) == (want is None)
    if want is not None:
        assert str(got) == str(want)


@pytest.mark.parametrize(
    "pattern",
    [re.compile(r"^[a-z]+$"), re.compile(r"b"), re.compile(r"^x", re.I), re.compile(r"é")],
)
@pytest.mark.parametrize("text", ["abc", "ABC", "xyz", "Xyz", "", "ébc", "b" * 100])
def test_compiled_pattern_matches_as_its_search_does(pattern, text):
    got = one_field(T.STR, pattern=pattern).execute({"v": text})
    assert (got is not None) == (text != "" and pattern.search(text) is not None)


def test_a_pattern_like_object_is_asked_every_time():
    calls = []

    class Searcher:
        def search(self, text):
            calls.append(text)
            return None if text == "no" else True

    plan = one_field(T.STR, pattern=Searcher())
    assert plan.execute({"v": "yes"}) == {"v": "yes"}
    assert plan.execute({"v": "no"}) is None
    assert calls == ["yes", "no"]


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    LOW = 1


class StrColor(str, enum.Enum):  # noqa: UP042 - the mixin form is what is being tested
    BLUE = "blue"


class Claims(enum.EnumMeta):
    def __instancecheck__(cls, value):
        return value == "anything"


class Claimed(enum.Enum, metaclass=Claims):
    ONE = "one"


def enum_field(cls):
    return one_field(
        T.ENUM,
        enum_cls=cls,
        enum_by_value={m.value: m for m in cls},
        enum_by_name=dict(cls.__members__),
    )


@pytest.mark.parametrize("cls", [Color, Level, StrColor, Claimed])
@pytest.mark.parametrize(
    "value",
    ["red", "RED", "blue", "BLUE", 1, "LOW", "one", "ONE", "anything", 2, Color.RED, Level.LOW],
)
def test_enum_membership_is_what_isinstance_and_the_maps_say(cls, value):
    if isinstance(value, cls):
        want = value
    else:
        by_value = {m.value: m for m in cls}
        want = by_value.get(value, cls.__members__.get(value) if type(value) is str else None)
    got = enum_field(cls).execute({"v": value})
    assert (got and got["v"]) is want if want is not None else got is None
