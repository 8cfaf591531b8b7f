"""Whole-payload validation: flags, key order, checks, containers, nesting and the outcomes."""

import collections
import decimal
import json
import re

import field_plans
import pytest
from field_plans import DECLINED, C, F, T, add, one_field, validate_one
from helpers import in_child
from hypothesis import given, settings
from hypothesis import strategies as st
from velmora import _dataengine as de

D = decimal.Decimal


class StrSub(str):
    pass


class Recorder:
    """A pattern that records what it was asked to search and always matches."""

    def __init__(self):
        self.seen = []

    def search(self, text):
        self.seen.append(text)
        return True


# Payload shapes ------------------------------------------------------------------------------


@pytest.mark.parametrize("payload", [{}, {"x": 1, "y": [2]}])
def test_empty_plan_returns_a_new_empty_dict(payload):
    result = de.FieldPlan().execute(payload)
    assert result == {} and result is not payload


@pytest.mark.parametrize(
    "payload",
    [
        collections.OrderedDict(f="x"),
        collections.defaultdict(str, f="x"),
        type("Sub", (dict,), {})(f="x"),
        [("f", "x")],
        "f",
        1,
        (("f", "x"),),
        {"f": "x"}.items(),
    ],
)
def test_payload_must_be_exactly_a_dict(payload):
    plan = one_field(T.STR)
    assert plan.execute(payload) is None
    assert de.FieldPlan().execute(payload) is None


def test_payload_none_is_refused_by_the_binding():
    with pytest.raises(TypeError):
        one_field(T.STR).execute(None)


def test_result_keys_follow_plan_order_and_unnamed_keys_are_dropped():
    plan = add(add(de.FieldPlan(), "a", T.INT), "b", T.INT)
    result = plan.execute({"b": 2, "c": 3, "a": 1})
    assert list(result.items()) == [("a", 1), ("b", 2)]


def test_result_keys_are_the_plans_own_name_objects():
    name = StrSub("a")
    plan = add(de.FieldPlan(), name, T.INT)
    result = plan.execute({"a": 1})
    assert type(next(iter(result))) is StrSub


def test_payload_is_not_changed():
    plan = add(add(de.FieldPlan(), "a", T.INT), "b", T.INT, C.LIST)
    payload = {"a": "1", "b": ("2",), "c": 3}
    snapshot = dict(payload)
    plan.execute(payload)
    assert payload == snapshot


# How names are read: in plan order from the payload's own order where the two agree, by lookup
# elsewhere; either way each name gets what the payload holds under it.


class SameHash:
    """A key with the hash of a name, equal to it or not as told; counts its comparisons."""

    def __init__(self, name, equal):
        self.name, self.equal, self.compared = name, equal, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.compared += 1
        return self.equal and other == self.name


def _text(name):
    # An equal str that is not the plan's object, as a JSON decoder builds its keys.
    return json.loads(json.dumps(name))


KEY_ORDERS = [
    ("plan order", lambda: {"a": 1, "b": 2, "c": 3}),
    ("reversed", lambda: {"c": 3, "b": 2, "a": 1}),
    ("an unnamed key between", lambda: {"a": 1, "x": 0, "b": 2, "c": 3}),
    ("unnamed keys first", lambda: {"x": 0, "y": 0, "a": 1, "b": 2, "c": 3}),
    ("a name missing", lambda: {"a": 1, "c": 3}),
    ("equal keys that are other objects", lambda: {_text(k): v for k, v in zip("abc", (1, 2, 3))}),
    ("str subclass keys", lambda: {StrSub(k): v for k, v in zip("abc", (1, 2, 3))}),
    ("a hash twin before its name", lambda: {SameHash("b", False): 9, "a": 1, "b": 2, "c": 3}),
    ("a hash twin that is equal", lambda: {"a": 1, SameHash("b", True): 2, "c": 3}),
    ("emptied and refilled", lambda: _refilled({"a": 1, "b": 2, "c": 3})),
]


def _refilled(payload):
    for k in list(payload):
        v = payload.pop(k)
        payload[k] = v
    return payload


@pytest.mark.parametrize("make", [m for _, m in KEY_ORDERS], ids=[i for i, _ in KEY_ORDERS])
def test_each_name_gets_what_the_payload_holds_under_it(make):
    plan = add(add(add(de.FieldPlan(), "a", T.INT), "b", T.INT, flags=F.ALLOW_NULL), "c", T.INT)
    payload = make()
    expected = {name: dict.get(payload, name) for name in ("a", "b", "c")}
    result = plan.execute(payload)
    assert list(result) == ["a", "b", "c"]
    assert result == expected
    assert all(type(k) is str for k in result)


# Names missed in order: found, or known absent, among the entries left after the last one read
# in order, or by a lookup where many are left or the payload changed meanwhile.
WIDE_NAMES = [f"f{i}" for i in range(12)]


def wide_plan(twice=False):
    plan = de.FieldPlan()
    for i, name in enumerate(WIDE_NAMES):
        flags = F.HAS_DEFAULT if i % 3 == 0 else F.ALLOW_NULL if i % 3 == 1 else 0
        add(plan, name, T.INT, flags=flags, default_value=-i)
    if twice:  # a name read by two fields: the names are not all unequal
        add(plan, WIDE_NAMES[-1], T.INT, flags=F.ALLOW_NULL)
    return plan


def wide_expected(payload, twice=False):
    out = {}
    for i, name in enumerate(WIDE_NAMES):
        if name in payload:
            out[name] = payload[name]
        elif i % 3 == 0:
            out[name] = -i
        elif i % 3 == 1 or (twice and name == WIDE_NAMES[-1]):
            out[name] = None
    return out


@st.composite
def wide_payloads(draw):
    names = draw(st.lists(st.sampled_from(WIDE_NAMES), unique=True))
    keys = names + draw(st.lists(st.sampled_from(["x", "y", "f12", "F0", "f1 "]), unique=True))
    keys = draw(st.permutations(keys))
    payload = {(_text(k) if draw(st.booleans()) else k): i for i, k in enumerate(keys)}
    # Deleted entries leave holes in the table's order.
    if keys:
        for k in draw(st.lists(st.sampled_from(keys), unique=True, max_size=3)):
            payload.pop(k, None)
    return payload


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(wide_payloads(), st.booleans())
def test_names_missed_in_order_get_what_a_lookup_gets(payload, twice):
    plan = wide_plan(twice)
    assert plan.execute(payload) == wide_expected(payload, twice)


def wide_plan_searched_at_f1(pattern):
    """The wide names as nullable INT fields, but f1, a STR field whose pattern is `pattern`."""
    plan = de.FieldPlan()
    add(plan, "f0", T.INT, flags=F.ALLOW_NULL)
    add(plan, "f1", T.STR, pattern=pattern)
    for name in WIDE_NAMES[2:]:
        add(plan, name, T.INT, flags=F.ALLOW_NULL)
    return plan


@pytest.mark.parametrize(
    "mutate",
    [
        lambda p: p.update({"f11": 7}),
        lambda p: p.pop("f10", None),
        lambda p: [p.pop(k) for k in list(p)] and p.update({"f11": 8, "f0": 1}),
        lambda p: p.clear() or p.update({"f11": 8, "f0": 1}),
        lambda p: p.update({"f11": p.pop("f3")}),
    ],
    ids=["add a missing name", "drop a later name", "refill", "clear and refill", "move a name"],
)
def test_a_change_during_the_walk_is_seen_by_the_names_after_it(mutate):
    # f1's pattern changes the payload, which lacks f2 and f11: the names after f1 read the
    # payload as it is then, as lookups would.
    state = {}

    class Change:
        def search(self, text):
            if not state:
                mutate(payload)
                state["after"] = dict(payload)
            return True

    plan = wide_plan_searched_at_f1(Change())
    payload = {"f0": 0, "f1": "x", **{n: 3 for n in WIDE_NAMES[3:11]}}
    result = plan.execute(payload)
    after = state["after"]
    assert result == {
        "f0": 0,
        "f1": "x",
        **{n: after.get(n) for n in WIDE_NAMES[2:]},
    }


class SubStr(str):
    pass


@pytest.mark.parametrize(
    "convert",
    [
        lambda p: p.__setitem__(SubStr("f5"), p["f5"]),
        lambda p: p.setdefault(SubStr("f5"), None),
    ],
    ids=["the value it has, set under an equal str subclass", "setdefault under one"],
)
def test_a_table_replaced_under_an_unchanged_version_is_not_read(convert):
    # A key that is not an exact str makes the dict trade its table of str keys for a general one
    # (a new allocation; the old one is freed) before it looks the key up; found with the value it
    # has, nothing else changes, nor does the version tag. The names after f1 must read the dict
    # as it is then, not the freed table, whose memory the dicts made next take over.
    held = []

    class Change:
        def search(self, text):
            if not held:
                convert(payload)
                held.extend({n: -1 for n in WIDE_NAMES} for _ in range(4))
            return True

    plan = wide_plan_searched_at_f1(Change())
    payload = {"f0": 0, "f1": "x", **{n: i for i, n in enumerate(WIDE_NAMES[2:], 2)}}
    expected = {"f0": 0, "f1": "x", **{n: payload[n] for n in WIDE_NAMES[2:]}}
    assert plan.execute(payload) == expected


# Names of every length the key comparison reads differently (byte by byte, two half words,
# whole words and an overlapping last one), in each kind of str.
NAME_LENGTHS = [
    "a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop",
    "abcdefghijklmnopq", "abcdefghijklmnopqrstuvwxyz0123456789", "\u00e9" * 5, "\u4e00" * 3,
    "\U0001f600" * 2, "x\U0001f600y",
]  # fmt: skip


@pytest.mark.parametrize("name", NAME_LENGTHS, ids=ascii)
def test_a_key_that_differs_from_the_name_in_one_character_is_not_it(name):
    # The key in the name's place differs in one character, anywhere, or in its length: the
    # name's value is the one stored under an equal key further on.
    plan = add(add(de.FieldPlan(), name, T.INT), "z", T.INT)
    near = [name[:i] + chr(ord(name[i]) ^ 1) + name[i + 1 :] for i in range(len(name))]
    near += [name[:-1], name + "a", "a" + name[:-1]]
    for key in near:
        payload = {key: 1, _text(name): 2, "z": 3}
        assert plan.execute(payload) == {name: 2, "z": 3}, key
    assert plan.execute({_text(name): 2, "z": 3}) == {name: 2, "z": 3}


def test_a_repeated_name_is_read_twice():
    plan = add(add(add(de.FieldPlan(), "a", T.STR), "a", T.STR, max_length=1), "b", T.INT)
    assert plan.execute({"a": "x", "b": 2}) == {"a": "x", "b": 2}
    assert plan.execute({"a": "xy", "b": 2}) is None  # the second entry reads it too


@pytest.mark.parametrize(
    "mutate",
    [
        lambda p: p.pop("b", None),
        lambda p: p.update({"b": "9", "z": 0}),
        lambda p: p.clear(),
        lambda p: [p.pop(k) and None for k in list(p)] and p.update({"c": 5, "b": 6}),
        lambda p: p.update({str(i): i for i in range(100)}),  # grows and resizes it
    ],
    ids=["drop the next key", "replace and add", "clear", "refill in another order", "grow"],
)
@in_child
def test_a_payload_changed_during_validation_is_read_as_it_is_then(mutate):
    # The first field's pattern changes the payload; the later names read its state at that time.
    state = {}

    class Change:
        def search(self, text):
            if not state:
                mutate(state.setdefault("payload", payload))
                state["after"] = dict(payload)
            return True

    plan = add(de.FieldPlan(), "a", T.STR, pattern=Change())
    add(add(plan, "b", T.INT, flags=F.ALLOW_NULL), "c", T.INT, flags=F.ALLOW_NULL)
    payload = {"a": "x", "b": 2, "c": 3}
    result = plan.execute(payload)
    after = state["after"]
    want = {"a": "x", "b": int(after.get("b")) if after.get("b") is not None else None}
    want["c"] = after.get("c")
    assert result == want


# Absent and None values ----------------------------------------------------------------------

ABSENT = object()

FLAG_CASES = [
    # flags, result for a missing key, result for an explicit None
    (0, ABSENT, DECLINED),
    (F.ALLOW_NULL, None, None),
    (F.REQUIRED, DECLINED, DECLINED),
    (F.HAS_DEFAULT, "dflt", DECLINED),
    (F.REQUIRED | F.HAS_DEFAULT, "dflt", DECLINED),
    (F.REQUIRED | F.ALLOW_NULL, DECLINED, None),
    (F.HAS_DEFAULT | F.ALLOW_NULL, "dflt", None),
    (F.REQUIRED | F.HAS_DEFAULT | F.ALLOW_NULL, "dflt", None),
    (F.READ_ONLY, ABSENT, DECLINED),
    (F.TRIM | F.ALLOW_BLANK, ABSENT, DECLINED),
]


def outcome(plan, payload):
    result = plan.execute(payload)
    if result is None:
        return DECLINED
    return result.get("f", ABSENT)


@pytest.mark.parametrize(
    "code, container, nested",
    [
        (T.STR, C.NONE, False),
        (T.INT, C.LIST, False),
        (T.INT, C.DICT, False),
        (T.NESTED, C.NONE, True),
        (T.UNSUPPORTED, C.NONE, False),
    ],
)
@pytest.mark.parametrize("flags, missing, explicit_none", FLAG_CASES)
def test_flag_precedence(flags, missing, explicit_none, code, container, nested):
    extra = {"nested_plan": de.FieldPlan()} if nested else {}
    plan = one_field(code, container, flags, default_value="dflt", **extra)
    assert outcome(plan, {}) == missing
    assert outcome(plan, {"f": None}) == explicit_none


def test_default_is_the_plans_own_object_and_is_not_validated():
    default = [1, "not an int"]
    plan = one_field(T.INT, flags=F.HAS_DEFAULT, default_value=default)
    assert plan.execute({})["f"] is default
    assert plan.execute({})["f"] is default


def test_none_default_with_has_default():
    assert one_field(T.INT, flags=F.HAS_DEFAULT).execute({}) == {"f": None}


def test_read_only_fields_are_validated_and_kept():
    plan = one_field(T.INT, flags=F.READ_ONLY)
    assert plan.execute({"f": "3"}) == {"f": 3}
    assert plan.execute({"f": "x"}) is None


def test_repeated_name_keeps_the_first_position_and_the_last_value():
    plan = de.FieldPlan()
    add(plan, "a", T.STR)
    add(plan, "b", T.INT)
    add(plan, "a", T.INT)
    assert list(plan.execute({"b": 1, "a": "5"}).items()) == [("a", 5), ("b", 1)]
    assert plan.execute({"a": "x"}) is None  # STR accepts it, the later INT does not


def test_the_first_decline_stops_the_walk():
    pattern = Recorder()
    plan = de.FieldPlan()
    add(plan, "a", T.INT)
    add(plan, "b", T.STR, pattern=pattern)
    assert plan.execute({"a": "x", "b": "text"}) is None
    assert pattern.seen == []
    assert plan.execute({"a": "1", "b": "text"}) == {"a": 1, "b": "text"}
    assert pattern.seen == ["text"]


def test_the_first_error_stops_the_walk():
    pattern = Recorder()
    plan = de.FieldPlan()
    add(plan, "a", T.INT, min_value="a")
    add(plan, "b", T.STR, pattern=pattern)
    with pytest.raises(TypeError):
        plan.execute({"a": 1, "b": "text"})
    assert pattern.seen == []


# Checks after conversion ---------------------------------------------------------------------

CHECK_CASES = [
    # code, constraints, value, expected (DECLINED, or the result)
    (T.STR, dict(min_length=3, max_length=3), "abc", "abc"),
    (T.STR, dict(min_length=3, max_length=3), "ab", DECLINED),
    (T.STR, dict(min_length=3, max_length=3), "abcd", DECLINED),
    (T.STR, dict(max_length=1), "é", "é"),  # code points, not bytes
    (T.STR, dict(max_length=1), "😀", "😀"),
    (T.STR, dict(min_length=0), "a", "a"),
    (T.STR, dict(pattern=re.compile(r"\d")), "a1b", "a1b"),  # unanchored
    (T.STR, dict(pattern=re.compile(r"\d")), "abc", DECLINED),
    (T.STR, dict(pattern=re.compile(r"^\d+$")), "12a", DECLINED),
    (T.STR, dict(pattern=re.compile(r"")), "a", "a"),  # an empty match is still a match
    (T.STR, dict(pattern=object()), "a", DECLINED),  # no search method
    (T.STR, dict(pattern=re.compile(rb"a")), "a", DECLINED),  # search raises TypeError
    (T.INT, dict(min_value=1, max_value=10), 1, 1),
    (T.INT, dict(min_value=1, max_value=10), 10, 10),
    (T.INT, dict(min_value=1, max_value=10), 0, DECLINED),
    (T.INT, dict(min_value=1, max_value=10), 11, DECLINED),
    (T.INT, dict(min_value=1, max_value=10), "5", 5),
    (T.INT, dict(min_value=1, max_value=10), 10.0, 10),
    (T.INT, dict(min_value=1.5), 1, DECLINED),
    (T.INT, dict(multiple_of=5), 10, 10),
    (T.INT, dict(multiple_of=5), 12, DECLINED),
    (T.INT, dict(multiple_of=5), -10, -10),
    (T.INT, dict(multiple_of=0), 10, DECLINED),  # ZeroDivisionError is dropped
    (T.INT, dict(multiple_of=0), 0, DECLINED),
    (T.INT, dict(multiple_of="5"), 10, DECLINED),  # TypeError of % is dropped
    (T.INT, dict(multiple_of=2.5), 5, 5),
    (T.FLOAT, dict(min_value=0.0, max_value=1.0), 0.5, 0.5),
    (T.FLOAT, dict(min_value=0.0, max_value=1.0), 1.5, DECLINED),
    (T.FLOAT, dict(max_value=1), "1", 1.0),
    (T.FLOAT, dict(multiple_of=0.5), 1.5, 1.5),
    (T.FLOAT, dict(multiple_of=0.1), 0.3, DECLINED),  # the float remainder is not 0
    (T.DECIMAL, dict(min_value=D("1.5")), "1.5", D("1.5")),
    (T.DECIMAL, dict(min_value=D("1.5")), "1.49", DECLINED),
    (T.DECIMAL, dict(max_value=2), "2.01", DECLINED),
    (T.DECIMAL, dict(multiple_of=D(2)), "3", D(3)),  # multiple_of is not a DECIMAL check
    (T.BYTES, dict(max_length=2), b"abc", DECLINED),
    (T.BYTES, dict(max_length=2), bytearray(b"ab"), b"ab"),
    (T.BYTES, dict(min_length=1), b"", DECLINED),
    (T.BYTES, dict(pattern=re.compile(rb"z")), b"a", b"a"),  # pattern is a STR check
    # Constraints given to codes that do not consult them have no effect.
    (T.STR, dict(min_value="z", multiple_of=3, max_digits=0), "a", "a"),
    (T.INT, dict(min_length=5, pattern=re.compile("z"), max_digits=0), 1, 1),
    (T.DATE, dict(min_value="z", max_length=0), "2024-01-05", "date"),
    (T.BOOL, dict(min_value=5, choices={False}), True, True),
    (T.UUID, dict(max_value=0), "12345678123456781234567812345678", "uuid"),
]


@pytest.mark.parametrize("code, constraints, value, expected", CHECK_CASES)
def test_checks_after_conversion(code, constraints, value, expected):
    result = validate_one(code, value, **constraints)
    if expected in ("date", "uuid"):
        assert type(result).__name__.lower() == expected
    elif expected is DECLINED:
        assert result is DECLINED
    else:
        assert result == expected and type(result) is type(expected)


DIGIT_CASES = [
    # value, max_digits, decimal_places, passes
    ("1.23", 3, 2, True),
    ("12.34", 3, 2, False),
    ("1.234", 3, 2, False),
    ("100", 3, 2, True),
    ("1E+5", 3, 2, True),  # one digit, no places
    ("0.001", 3, 2, False),  # one digit, three places
    ("0.001", 3, -1, True),
    ("1.50", 2, -1, False),  # trailing zeros count
    ("1.50", -1, 1, False),
    ("-0.5", 1, 1, True),
    ("1234", 3, -1, False),
    ("1234", -1, 0, True),
    ("1E-9", -1, 9, True),
    ("1E-10", -1, 9, False),
    (D("NaN"), 3, -1, True),  # its digit tuple is empty
    (D("NaN"), -1, 2, False),  # its exponent is a str
    (D("Infinity"), -1, 2, False),
    (D("1E-999999999999999999"), -1, 2, False),
]


@pytest.mark.parametrize("value, max_digits, places, passes", DIGIT_CASES)
def test_decimal_digits_and_places(value, max_digits, places, passes):
    result = validate_one(T.DECIMAL, value, max_digits=max_digits, decimal_places=places)
    assert (result is not DECLINED) == passes


def test_bounds_are_compared_before_multiple_and_digits():
    # A lower bound that declines keeps the raising upper bound from being compared.
    assert validate_one(T.INT, 1, min_value=5, max_value="a") is DECLINED
    with pytest.raises(TypeError):
        validate_one(T.INT, 10, min_value=5, max_value="a")
    with pytest.raises(TypeError):
        validate_one(T.INT, 10, min_value="a", multiple_of=0)
    with pytest.raises(TypeError):
        validate_one(T.DECIMAL, "1.234", max_value="a", max_digits=1)


def test_length_is_checked_before_the_pattern():
    pattern = Recorder()
    assert validate_one(T.STR, "ab", min_length=3, pattern=pattern) is DECLINED
    assert pattern.seen == []


class BadTruth:
    def __bool__(self):
        raise ArithmeticError("no truth")


class BadModulus:
    def __rmod__(self, other):
        return BadTruth()


class RaisingBound:
    def __gt__(self, other):
        raise KeyError("cannot compare")

    __lt__ = __gt__


class HashClash:
    """Collides with the name 'f' and fails the equality test."""

    def __hash__(self):
        return hash("f")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")


ERROR_CASES = [
    # plan args, payload, exception raised from execute()
    (dict(code=T.INT, min_value="a"), {"f": 1}, TypeError),
    (dict(code=T.INT, max_value="a"), {"f": 1}, TypeError),
    (dict(code=T.FLOAT, max_value=RaisingBound()), {"f": 1.0}, KeyError),
    (dict(code=T.INT, multiple_of=BadModulus()), {"f": 3}, ArithmeticError),
    (dict(code=T.DECIMAL, min_value=0), {"f": D("NaN")}, decimal.InvalidOperation),
    (dict(code=T.DECIMAL, max_value=D(1)), {"f": D("sNaN")}, decimal.InvalidOperation),
    (dict(code=T.INT), {HashClash(): 1}, ZeroDivisionError),
    (dict(code=T.INT, name=["unhashable"]), {}, TypeError),
]


@pytest.mark.parametrize("args, payload, exc", ERROR_CASES)
def test_errors_are_raised_unchanged(args, payload, exc):
    args = dict(args)
    plan = one_field(args.pop("code"), name=args.pop("name", "f"), **args)
    with pytest.raises(exc):
        plan.execute(payload)


def test_decimal_nan_passes_without_bounds_or_places():
    nan = D("NaN")
    assert validate_one(T.DECIMAL, nan, max_digits=5) is nan


# Containers ----------------------------------------------------------------------------------

CONTAINER_CASES = [
    # container, code, constraints, value, expected
    (C.LIST, T.INT, {}, ["1", 2, 3.0], [1, 2, 3]),
    (C.LIST, T.INT, {}, (1, 2), [1, 2]),
    (C.LIST, T.INT, {}, [], []),
    (C.LIST, T.INT, {}, [1, "x"], DECLINED),
    (C.LIST, T.INT, {}, [1, None], DECLINED),
    (C.LIST, T.INT, {}, {1, 2}, DECLINED),
    (C.LIST, T.INT, {}, frozenset({1}), DECLINED),
    (C.LIST, T.INT, {}, "12", DECLINED),
    (C.LIST, T.INT, {}, {"a": 1}, DECLINED),
    (C.LIST, T.INT, {}, iter([1]), DECLINED),
    (C.LIST, T.INT, {}, collections.UserList([1]), DECLINED),
    (C.LIST, T.INT, {}, type("L", (list,), {})([1]), DECLINED),
    (C.LIST, T.INT, {}, type("T", (tuple,), {})((1,)), DECLINED),
    (C.LIST, T.INT, {}, 5, DECLINED),
    (C.LIST, T.INT, dict(max_items=2), [1, 2, 3], DECLINED),
    (C.LIST, T.INT, dict(min_items=2, max_items=2), [1, 2], [1, 2]),
    (C.LIST, T.INT, dict(min_items=2), [1], DECLINED),
    (C.LIST, T.INT, dict(min_items=0), [], []),
    (C.LIST, T.PASSTHROUGH, {}, [None, 1, "x", [2]], [None, 1, "x", [2]]),
    (C.LIST, T.STR, dict(min_length=5, pattern=re.compile("z")), ["a"], ["a"]),
    (C.LIST, T.INT, dict(min_value=10, multiple_of=7), [1], [1]),
    (C.LIST, T.STR, dict(flags=F.TRIM), [" a "], [" a "]),
    (C.LIST, T.FLOAT, {}, ["1.5", 2], [1.5, 2.0]),
    (C.LIST, T.BOOL, {}, [True, False], [True, False]),
    (C.LIST, T.BOOL, {}, [1], DECLINED),
    (C.LIST, T.DATE, {}, ["2024-01-05"], "dates"),
    (C.LIST, T.UUID, {}, ["12345678123456781234567812345678"], "uuids"),
    (C.SET, T.INT, dict(min_items=2), [1, 1], DECLINED),
    (C.SET, T.INT, dict(min_items=2), [1, 2, 2], {1, 2}),
    (C.SET, T.INT, {}, ["1", 1, 1.0], {1}),
    (C.SET, T.PASSTHROUGH, {}, [[1]], DECLINED),  # unhashable item
    (C.SET, T.INT, {}, (3,), {3}),
    (C.TUPLE, T.STR, {}, ["a", "b"], ("a", "b")),
    (C.TUPLE, T.STR, dict(flags=F.ALLOW_BLANK), [""], DECLINED),
    (C.TUPLE, T.INT, dict(max_items=1), (1, 2), DECLINED),
    (C.TUPLE, T.INT, {}, [], ()),
    (C.DICT, T.INT, dict(max_keys=2), {"a": "1"}, {"a": 1}),
    (C.DICT, T.INT, dict(max_keys=2), {"a": 1, "b": 2, "c": 3}, DECLINED),
    (C.DICT, T.INT, dict(max_keys=0), {}, {}),
    (C.DICT, T.INT, {}, {1: 1}, DECLINED),
    (C.DICT, T.INT, {}, {StrSub("a"): 1}, DECLINED),
    (C.DICT, T.INT, {}, {"a": "x"}, DECLINED),
    (C.DICT, T.INT, dict(max_items=0, min_items=5), {"a": 1, "b": 2}, {"a": 1, "b": 2}),
    (C.DICT, T.INT, {}, [("a", 1)], DECLINED),
    (C.DICT, T.INT, {}, collections.OrderedDict(a=1), DECLINED),
    (C.DICT, T.PASSTHROUGH, {}, {"a": None}, {"a": None}),
    (5, T.INT, {}, [1], DECLINED),  # kinds without a shape
    (255, T.PASSTHROUGH, {}, [1], DECLINED),
]


@pytest.mark.parametrize("container, code, constraints, value, expected", CONTAINER_CASES)
def test_containers(container, code, constraints, value, expected):
    constraints = dict(constraints)
    flags = constraints.pop("flags", 0)
    result = validate_one(code, value, container, flags, **constraints)
    if expected in ("dates", "uuids"):
        assert type(result) is list and [type(x).__name__.lower() for x in result] == [
            expected[:-1]
        ]
        return
    assert result == expected
    if expected is not DECLINED:
        assert type(result) is type(expected)
        assert result is not value


@pytest.mark.parametrize(
    "code", [T.DECIMAL, T.JSON, T.BYTES, T.DURATION, T.CHOICE, T.ENUM, 12, T.UNSUPPORTED]
)
@pytest.mark.parametrize("container", [C.LIST, C.SET, C.TUPLE, C.DICT])
def test_items_without_an_item_rule_decline(code, container):
    value = {"k": "1"} if container == C.DICT else ["1"]
    assert (
        validate_one(
            code,
            value,
            container,
            choices={"1"},
            enum_cls=str,
            enum_by_value={"1": 1},
            enum_by_name={},
        )
        is DECLINED
    )


def test_dict_container_keeps_the_input_key_objects():
    key = "".join(["k", "e", "y"])  # not interned
    result = validate_one(T.INT, {key: 1}, C.DICT)
    assert next(iter(result)) is key


def test_items_that_already_match_are_the_input_objects():
    item = "".join(["a", "b"])
    assert validate_one(T.STR, [item], C.LIST)[0] is item


# Nested plans --------------------------------------------------------------------------------


@pytest.fixture
def address_plan():
    return field_plans.address_plan()


def test_nested_dict_is_replaced_by_its_validated_result(address_plan):
    outer = one_field(T.NESTED, nested_plan=address_plan)
    inner = {"zip": "123", "city": "X", "extra": 1}
    result = outer.execute({"f": inner})
    assert result == {"f": {"city": "X", "zip": 123}}
    assert list(result["f"]) == ["city", "zip"]
    assert result["f"] is not inner


@pytest.mark.parametrize(
    "value",
    [{"zip": 1}, {"city": ""}, [{"city": "X"}], collections.OrderedDict(city="X"), "X"],
)
def test_nested_decline_declines_the_payload(address_plan, value):
    outer = add(add(de.FieldPlan(), "a", T.INT), "f", T.NESTED, nested_plan=address_plan)
    assert outer.execute({"a": 1, "f": value}) is None


def test_nested_error_is_raised(address_plan):
    add(address_plan, "n", T.INT, min_value="a")
    outer = one_field(T.NESTED, nested_plan=address_plan)
    with pytest.raises(TypeError):
        outer.execute({"f": {"city": "X", "n": 1}})


@pytest.mark.parametrize(
    "container, value, expected",
    [
        (
            C.LIST,
            [{"city": "X"}, {"city": "Y", "zip": "1"}],
            [{"city": "X"}, {"city": "Y", "zip": 1}],
        ),
        (C.TUPLE, [{"city": "X"}], ({"city": "X"},)),
        (C.DICT, {"home": {"city": "X"}}, {"home": {"city": "X"}}),
        (C.LIST, [{"city": "X"}, {"zip": 1}], DECLINED),
        (C.LIST, [None], DECLINED),
        (C.SET, [{"city": "X"}], DECLINED),  # dicts are unhashable
    ],
)
def test_containers_of_nested(address_plan, container, value, expected):
    assert validate_one(T.NESTED, value, container, nested_plan=address_plan) == expected


def test_unhandled_kind_converts_items_first():
    # Items are converted before the kind is looked at, so an item's error still surfaces.
    inner = one_field(T.INT, min_value="a")
    plan = one_field(T.NESTED, container=7, nested_plan=inner)
    with pytest.raises(TypeError):
        plan.execute({"f": [{"f": 1}]})
    assert plan.execute({"f": [{"f": "x"}]}) is None


def test_max_keys_is_counted_before_any_item_is_converted():
    inner = one_field(T.INT, min_value="a")  # would raise for every item
    plan = one_field(T.NESTED, C.DICT, max_keys=1, nested_plan=inner)
    assert plan.execute({"f": {"a": {"f": 1}, "b": {"f": 1}}}) is None
    with pytest.raises(TypeError):
        plan.execute({"f": {"a": {"f": 1}}})


def test_three_levels_of_nesting():
    leaf = one_field(T.INT, name="n")
    mid = add(de.FieldPlan(), "leaf", T.NESTED, C.LIST, nested_plan=leaf)
    top = add(de.FieldPlan(), "mid", T.NESTED, nested_plan=mid)
    assert top.execute({"mid": {"leaf": [{"n": "1"}, {"n": 2}]}}) == {
        "mid": {"leaf": [{"n": 1}, {"n": 2}]}
    }


def test_a_plan_nested_in_itself_validates_finite_payloads():
    tree = de.FieldPlan()
    add(tree, "v", T.INT, flags=F.REQUIRED)
    add(tree, "kids", T.NESTED, C.LIST, nested_plan=tree)
    payload = {"v": "1", "kids": [{"v": 2, "kids": []}, {"v": "3"}]}
    assert tree.execute(payload) == {"v": 1, "kids": [{"v": 2, "kids": []}, {"v": 3}]}


# A realistic payload -------------------------------------------------------------------------


def test_mixed_payload_end_to_end():
    import datetime as dt
    import uuid

    plan = field_plans.every_code_plan()
    payload = {
        "name": "ada",
        "age": "36",
        "born": "1815-12-10",
        "id": "12345678-1234-5678-1234-567812345678",
        "price": "12.50",
        "role": "ADMIN",
        "tags": ("x", "y", "x"),
        "home": {"city": "London"},
        "null": None,
        "ignored": 1,
    }
    assert plan.execute(payload) == {
        "name": "ada",
        "age": 36,
        "born": dt.date(1815, 12, 10),
        "id": uuid.UUID("12345678-1234-5678-1234-567812345678"),
        "price": D("12.50"),
        "role": field_plans.Role.ADMIN,
        "tags": {"x", "y"},
        "home": {"city": "London"},
        "level": "low",
        "dflt": ["d"],
        "null": None,
    }


def reference_digits_check(value, max_digits, places):
    """What the framework's own check decides, straight from as_tuple()."""
    t = value.as_tuple()
    if max_digits >= 0 and len(t.digits) > max_digits:
        return False
    if places >= 0:
        if type(t.exponent) is not int:
            return False
        if t.exponent < 0 and -t.exponent > places:
            return False
    return True


decimal_texts = st.one_of(
    st.decimals(allow_nan=True, allow_infinity=True).map(str),
    st.builds(
        lambda sign, digits, exp: f"{sign}{digits}E{exp}",
        st.sampled_from(["", "-"]),
        st.from_regex(r"[0-9]{1,30}", fullmatch=True),
        st.integers(-(10**18) + 40, 10**18 - 40),
    ),
    st.builds(
        lambda i, f: f"{i}.{f}",
        st.from_regex(r"[0-9]{1,12}", fullmatch=True),
        st.from_regex(r"[0-9]{0,12}", fullmatch=True),
    ),
    st.sampled_from(["NaN", "-sNaN", "NaN123", "Infinity", "-0", "0E+5", "0.000", "1E-7"]),
)


@settings(max_examples=400, deadline=None)
@given(text=decimal_texts, max_digits=st.integers(-1, 12), places=st.integers(-1, 12))
def test_digits_and_places_agree_with_as_tuple(text, max_digits, places):
    value = D(text)
    if max_digits < 0 and places < 0:
        return
    result = validate_one(T.DECIMAL, value, max_digits=max_digits, decimal_places=places)
    assert (result is not DECLINED) == reference_digits_check(value, max_digits, places)
