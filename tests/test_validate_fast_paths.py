"""The validation shortcuts give the answers of the calls they stand for: bounds compared without
rich comparison, a decimal's finiteness read from its text, a compiled pattern's search found
once. Each grid runs the plan and the Python expression it stands for on the same values."""

import datetime
import decimal
import enum
import itertools
import json
import math
import re
import uuid

import model
import pytest
from fuzzing import (
    Blob,
    Mode,
    Size,
    Text,
    UUIDSub,
    assert_same_explanation,
    assert_same_outcome,
    model_outcome,
    native_outcome,
    reachable_ids,
)
from hypothesis import given
from hypothesis import strategies as st
from json_text import jsonable
from test_fuzz_validate import build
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


# ---- values that a field's conversion gives back as they are ---------------------------------
# Where a conversion would hand back the very value it was given, the walks put the value into
# the result without converting it. The grid holds that shortcut to the reference model for
# every code, every kind of value (exact, subclass, blank, None, bool, not finite, text to
# convert), with and without each check and flag, for a field read once and a name read by two
# fields, through execute() and execute_json().


class Real(float):
    pass


class Day(datetime.date):
    pass


class Span(datetime.timedelta):
    pass


AS_IS_VALUES = [
    "abc", "", "  ", " a", "é", "bb", Text("abc"), Text(""), Mode.WRITE, 0, 7, -7, 10**30, -(2**63),
    2**63, 2**63 - 1, 2**30 - 1, 2**30, -(2**30), True, False, Size.L, 2.5, -0.0, 3.0, 1e300,
    2.0**53, 2.0**53 + 2, math.inf, -math.inf, math.nan, Real(2.5),
    None, datetime.date(2024, 1, 5), Day(2024, 1, 5), datetime.datetime(2024, 1, 5, 10, 11),
    datetime.datetime(2024, 1, 5, 10, 11, tzinfo=datetime.UTC), datetime.time(10, 11),
    uuid.UUID(int=5), UUIDSub(int=5), b"ab", b"", bytearray(b"ab"), Blob(b"ab"),
    datetime.timedelta(seconds=90), Span(seconds=90), "2024-01-05", "2024-01-05T10:11:00+00:00",
    "10:11", "00000000-0000-0000-0000-000000000005", "7", "2.5", [1], {"a": 1},
]  # fmt: skip

BOUND_CHECKS = [
    {}, dict(min_value=0), dict(max_value=5), dict(min_value=1.5), dict(max_value=2**70),
    dict(min_value=-(2**63), max_value=2**63 - 1), dict(multiple_of=2), dict(max_value="a"),
    dict(min_value=2**30), dict(max_value=2**30 - 1), dict(min_value=2**53, max_value=2**53 + 1),
    dict(min_value=2**53 + 1), dict(max_value=-(2**53)), dict(min_value=-0.0, max_value=math.inf),
    dict(min_value=math.nan), dict(min_value=True), dict(min_value=decimal.Decimal(1)),
    dict(max_value=Real(3.0)),
]  # fmt: skip
LENGTH_CHECKS = [{}, dict(min_length=1), dict(max_length=2), dict(min_length=2, max_length=2)]
AS_IS_CHECKS = {
    T.STR: LENGTH_CHECKS + [dict(pattern=re.compile("b"))],
    T.INT: BOUND_CHECKS,
    T.FLOAT: BOUND_CHECKS,
    T.BYTES: LENGTH_CHECKS,
}
AS_IS_FLAGS = [0, F.ALLOW_NULL, F.ALLOW_BLANK, F.TRIM, F.TRIM | F.ALLOW_BLANK]
T_NAMES = {v: k for k, v in vars(T).items() if not k.startswith("_")}
AS_IS_CODES = [T.STR, T.INT, T.FLOAT, T.BOOL, T.DATE, T.DATETIME, T.TIME, T.UUID, T.BYTES,
               T.DURATION, T.CHOICE, T.DECIMAL]  # fmt: skip


def as_is_desc(code, flags, checks, twice):
    f = dict(model_field_defaults(), name="v", code=code, flags=flags, **checks)
    if code == T.CHOICE:
        f["choices"] = frozenset({"abc", 7, 2.5, True})
    # A second field of the same name reads the value after the first put it into the result.
    return [f, dict(f, code=T.STR if code != T.STR else T.INT)] if twice else [f]


def model_field_defaults():
    return dict(container=0, default_value=None, min_value=None, max_value=None, min_length=-1,
                max_length=-1)  # fmt: skip


def as_is_cases(code):
    for flags, checks, twice in itertools.product(
        AS_IS_FLAGS, AS_IS_CHECKS.get(code, [{}]), [False, True]
    ):
        yield as_is_desc(code, flags, checks, twice)


def assert_like_reference(plan, reference, payload, desc):
    native = native_outcome(lambda: plan.execute(payload))
    expected = model_outcome(lambda: reference.execute(payload))
    try:
        assert_same_outcome(native, expected, reachable_ids(payload))
        assert_same_explanation(lambda: plan.explain(payload), native, expected, rows=False)
    except AssertionError as e:
        raise AssertionError(f"{desc}, {payload['v']!r}: {e}") from None


@pytest.mark.parametrize("code", AS_IS_CODES, ids=lambda c: T_NAMES[c])
def test_values_given_back_as_they_are_under_execute(code):
    for desc in as_is_cases(code):
        plan = build(de.FieldPlan, desc)
        reference = build(model.FieldPlanModel, desc)
        for value in AS_IS_VALUES:
            assert_like_reference(plan, reference, {"v": value}, desc)


def assert_json_like_reference(plan, reference, text, desc):
    native = native_outcome(lambda: plan.execute_json(text))
    expected = model_outcome(lambda: reference.execute(json.loads(text)))
    if native[0] == "none" and expected[0] == "value":
        # Only the forms the reader leaves to json.loads (NaN, Infinity) may decline so.
        assert plan.explain_json(text).reason == "JSON_NOT_HANDLED", (desc, text)
        return
    try:
        assert_same_outcome(native, expected)
    except AssertionError as e:
        raise AssertionError(f"{desc}, {text}: {e}") from None


@pytest.mark.parametrize("code", AS_IS_CODES, ids=lambda c: T_NAMES[c])
def test_values_given_back_as_they_are_under_execute_json(code):
    texts = {json.dumps({"v": jsonable(v)}) for v in AS_IS_VALUES}
    for desc in as_is_cases(code):
        plan = build(de.FieldPlan, desc)
        reference = build(model.FieldPlanModel, desc)
        for text in sorted(texts):
            assert_json_like_reference(plan, reference, text, desc)


ITEM_CODES = [T.PASSTHROUGH, T.STR, T.INT, T.FLOAT, T.BOOL, T.DATE, T.DATETIME, T.TIME, T.UUID,
              T.BYTES, T.DURATION, T.CHOICE]  # fmt: skip
ITEM_KINDS = [1, 2, 3, 4]  # LIST, SET, TUPLE, DICT


def item_values(kind, items):
    return {f"k{i}": v for i, v in enumerate(items)} if kind == 4 else list(items)


def item_cases(code):
    hashable = [v for v in AS_IS_VALUES if not isinstance(v, (list, dict, bytearray))]
    for kind, flags in itertools.product(ITEM_KINDS, [0, F.TRIM, F.ALLOW_BLANK]):
        desc = [dict(model_field_defaults(), name="v", code=code, container=kind, flags=flags)]
        if code == T.CHOICE:
            desc[0]["choices"] = frozenset({"abc", 7})
        values = AS_IS_VALUES if kind != 2 else hashable
        # Each value alone, then all of them, which the first item that is not kept ends.
        yield desc, [item_values(kind, [v]) for v in values] + [item_values(kind, values)]


@pytest.mark.parametrize("code", ITEM_CODES, ids=lambda c: T_NAMES[c])
def test_items_given_back_as_they_are_under_execute(code):
    for desc, containers in item_cases(code):
        plan = build(de.FieldPlan, desc)
        reference = build(model.FieldPlanModel, desc)
        for container in containers:
            assert_like_reference(plan, reference, {"v": container}, desc)


@pytest.mark.parametrize("code", ITEM_CODES, ids=lambda c: T_NAMES[c])
def test_items_given_back_as_they_are_under_execute_json(code):
    for desc, containers in item_cases(code):
        plan = build(de.FieldPlan, desc)
        reference = build(model.FieldPlanModel, desc)
        for container in containers:
            text = json.dumps({"v": jsonable(container)})
            assert_json_like_reference(plan, reference, text, desc)
