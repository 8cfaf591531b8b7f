"""FieldPlan.check() and RowPlan.check(): what a plan will decline on, raise on or ignore.

add() and set_model() store whatever they are given. check() reports each argument the plan
cannot use, and every finding here is held to the behaviour it announces: a finding that says
"declines" comes with values that execute() declines, "raises" with values it raises on, and
"ignored" with values that give the same result with and without the argument.
"""

import decimal
import enum
import functools
import re

import pytest
from helpers import assert_no_leak, in_child
from velmora import _dataengine as de

T, K, F, C = de.TypeCode, de.ContainerKind, de.FieldFlags, de.ColumnFlags
D = decimal.Decimal
MISSING = object()  # a payload without the field's key


class Genre(enum.Enum):
    SF = "sf"
    CLASSIC = "classic"


ENUM_ARGS = {
    "enum_cls": Genre,
    "enum_by_value": {g.value: g for g in Genre},
    "enum_by_name": dict(Genre.__members__),
}


def field_plan(code, container=0, flags=0, *, name="f", default=None, lo=None, hi=None, **kw):
    plan = de.FieldPlan()
    min_length, max_length = kw.pop("min_length", -1), kw.pop("max_length", -1)
    plan.add(name, code, container, flags, default, lo, hi, min_length, max_length, **kw)
    return plan


def outcome(plan, value):
    """What execute() does with the payload holding `value`: its result, or the exception type."""
    payload = {} if value is MISSING else {"f": value}
    try:
        return ("result", plan.execute(payload))
    except Exception as e:
        return ("raised", type(e))


def only(findings):
    assert len(findings) == 1, findings
    return findings[0]


# Each case: the field (code, container, flags, arguments), the argument that the finding names,
# its reason, its effect, whether every call is affected, the values it reaches, and for an
# ignored argument the arguments of the same field without it.
DECLINES = [
    (
        "pattern-str",
        (T.STR, 0, F.REQUIRED),
        {"pattern": r"^a$"},
        "pattern",
        "CONFIG_NOT_HANDLED",
        True,
        ["a", "b"],
    ),
    (
        "pattern-str-optional",
        (T.STR, 0, 0),
        {"pattern": r"^a$"},
        "pattern",
        "CONFIG_NOT_HANDLED",
        False,
        ["a"],
    ),
    (
        "pattern-allow-null",
        (T.STR, 0, F.REQUIRED | F.ALLOW_NULL),
        {"pattern": "a"},
        "pattern",
        "CONFIG_NOT_HANDLED",
        False,
        ["a"],
    ),
    (
        "pattern-bytes",
        (T.STR, 0, 0),
        {"pattern": re.compile(b"a")},
        "pattern",
        "CONFIG_NOT_HANDLED",
        False,
        ["a"],
    ),
    (
        "pattern-no-search",
        (T.STR, 0, 0),
        {"pattern": object()},
        "pattern",
        "CONFIG_NOT_HANDLED",
        False,
        ["a"],
    ),
    (
        "choices-list",
        (T.CHOICE, 0, 0),
        {"choices": ["a"]},
        "choices",
        "CONFIG_NOT_HANDLED",
        False,
        ["a", "b"],
    ),
    ("choices-missing", (T.CHOICE, 0, 0), {}, "choices", "CONFIG_MISSING", False, ["a"]),
    (
        "choices-empty",
        (T.CHOICE, 0, F.REQUIRED),
        {"choices": frozenset()},
        "choices",
        "CHOICES",
        True,
        ["a", 1],
    ),
    (
        "int-bounds-crossed",
        (T.INT, 0, 0),
        {"lo": 10, "hi": 1},
        "max_value",
        "MAX_VALUE",
        False,
        [0, 5, 11, "7"],
    ),
    (
        "float-bounds-crossed",
        (T.FLOAT, 0, 0),
        {"lo": 1.0, "hi": 0.5},
        "max_value",
        "MAX_VALUE",
        False,
        [0.0, 0.7, 2.0],
    ),
    (
        "decimal-bounds-crossed",
        (T.DECIMAL, 0, 0),
        {"lo": D(2), "hi": D(1)},
        "max_value",
        "MAX_VALUE",
        False,
        ["0", "1.5", "3"],
    ),
    (
        "str-lengths-crossed",
        (T.STR, 0, 0),
        {"min_length": 5, "max_length": 3},
        "max_length",
        "MAX_LENGTH",
        False,
        ["ab", "abcd", "abcdef"],
    ),
    (
        "bytes-lengths-crossed",
        (T.BYTES, 0, 0),
        {"min_length": 2, "max_length": 1},
        "max_length",
        "MAX_LENGTH",
        False,
        [b"a", b"ab"],
    ),
    (
        "str-max-length-0",
        (T.STR, 0, 0),
        {"max_length": 0},
        "max_length",
        "MAX_LENGTH",
        False,
        ["", "a"],
    ),
    (
        "items-crossed",
        (T.INT, K.LIST, 0),
        {"min_items": 3, "max_items": 1},
        "max_items",
        "MAX_ITEMS",
        False,
        [[], [1], [1, 2, 3]],
    ),
    (
        "multiple-of-zero",
        (T.INT, 0, 0),
        {"multiple_of": 0},
        "multiple_of",
        "MULTIPLE_OF",
        False,
        [0, 3],
    ),
    (
        "multiple-of-str",
        (T.INT, 0, 0),
        {"multiple_of": "2"},
        "multiple_of",
        "MULTIPLE_OF",
        False,
        [0, 4],
    ),
    (
        "multiple-of-nan",
        (T.FLOAT, 0, 0),
        {"multiple_of": float("nan")},
        "multiple_of",
        "MULTIPLE_OF",
        False,
        [0.0, 2.0],
    ),
    (
        "decimal-max-digits-0",
        (T.DECIMAL, 0, 0),
        {"max_digits": 0},
        "max_digits",
        "MAX_DIGITS",
        False,
        ["0", "1.5"],
    ),
    (
        "enum-without-maps",
        (T.ENUM, 0, 0),
        {"enum_cls": Genre},
        "enum_by_value",
        "CONFIG_MISSING",
        False,
        [Genre.SF, "sf"],
    ),
    ("nested-missing", (T.NESTED, 0, 0), {}, "nested_plan", "CONFIG_MISSING", False, [{}]),
    ("json-field", (T.JSON, 0, 0), {}, "code", "CODE_NOT_HANDLED", False, ["{}", 1]),
    ("passthrough-field", (T.PASSTHROUGH, 0, 0), {}, "code", "CODE_NOT_HANDLED", False, [1]),
    ("unnamed-code", (12, 0, F.REQUIRED), {}, "code", "CODE_NOT_HANDLED", True, [1, "a"]),
    ("unsupported-code", (T.UNSUPPORTED, 0, 0), {}, "code", "CODE_NOT_HANDLED", False, [1]),
    (
        "unnamed-container",
        (T.INT, 7, 0),
        {},
        "container",
        "CONTAINER_NOT_HANDLED",
        False,
        [[1], (1,), 1],
    ),
]

# Declines only some values: the values given decline, and every call is never claimed.
DECLINES_SOME = [
    (
        "enum-by-value-list",
        {**ENUM_ARGS, "enum_by_value": ["sf"]},
        "enum_by_value",
        ["sf", "SF"],
        [Genre.SF],
    ),
    (
        "enum-by-name-list",
        {**ENUM_ARGS, "enum_by_name": ["SF"]},
        "enum_by_name",
        ["SF"],
        [Genre.SF, "sf"],
    ),
]

# Items of a container whose rule has none: a non-empty value declines, an empty one passes.
DECLINES_NON_EMPTY = [
    ("decimal-items", T.DECIMAL, K.LIST, {}, "code", "CODE_NOT_HANDLED", [["1"]]),
    ("enum-items", T.ENUM, K.SET, ENUM_ARGS, "code", "CODE_NOT_HANDLED", [["sf"]]),
    ("json-dict-values", T.JSON, K.DICT, {}, "code", "CODE_NOT_HANDLED", [{"k": "1"}]),
    ("nested-items-missing", T.NESTED, K.LIST, {}, "nested_plan", "CONFIG_MISSING", [[{}]]),
]

RAISES = [
    ("int-bound-str", (T.INT, 0, 0), {"lo": "0"}, "min_value", [1]),
    ("float-bound-str", (T.FLOAT, 0, 0), {"hi": "1"}, "max_value", [0.5]),
    ("decimal-bound-str", (T.DECIMAL, 0, 0), {"lo": "0"}, "min_value", ["1"]),
    ("decimal-bound-nan", (T.DECIMAL, 0, 0), {"hi": D("NaN")}, "max_value", ["1"]),
    (
        "enum-cls-not-a-class",
        (T.ENUM, 0, 0),
        {**ENUM_ARGS, "enum_cls": 3},
        "enum_cls",
        ["sf", Genre.SF],
    ),
]

# The argument, then the same field without it (or with what the plan keeps of it).
IGNORED = [
    ("pattern-on-int", (T.INT, 0, 0), {"pattern": re.compile("x")}, "pattern", {}, [1, "2"]),
    ("nested-plan-on-str", (T.STR, 0, 0), {"nested_plan": de.FieldPlan}, "nested_plan", {}, ["a"]),
    ("min-value-on-str", (T.STR, 0, 0), {"lo": "m"}, "min_value", {}, ["a", "z"]),
    ("max-value-on-date", (T.DATE, 0, 0), {"hi": 1}, "max_value", {}, ["2024-01-02"]),
    ("min-length-on-int", (T.INT, 0, 0), {"min_length": 5}, "min_length", {}, [1]),
    ("choices-on-str", (T.STR, 0, 0), {"choices": frozenset({"a"})}, "choices", {}, ["b"]),
    ("max-digits-on-int", (T.INT, 0, 0), {"max_digits": 1}, "max_digits", {}, [123]),
    ("multiple-of-on-decimal", (T.DECIMAL, 0, 0), {"multiple_of": 7}, "multiple_of", {}, ["1.5"]),
    (
        "enum-map-on-choice",
        (T.CHOICE, 0, 0),
        {"choices": frozenset({"a"}), "enum_by_name": {}},
        "enum_by_name",
        {"choices": frozenset({"a"})},
        ["a"],
    ),
    ("trim-on-int", (T.INT, 0, F.TRIM), {}, "flags TRIM", {"flags": 0}, [" 1"]),
    (
        "allow-blank-on-items",
        (T.STR, K.LIST, F.ALLOW_BLANK),
        {},
        "flags ALLOW_BLANK",
        {"flags": 0},
        [[""], ["a"]],
    ),
    ("min-length-on-items", (T.STR, K.LIST, 0), {"min_length": 3}, "min_length", {}, [["a"]]),
    (
        "pattern-on-items",
        (T.STR, K.TUPLE, 0),
        {"pattern": re.compile("^x$")},
        "pattern",
        {},
        [["a"]],
    ),
    ("bounds-on-items", (T.INT, K.SET, 0), {"lo": 5}, "min_value", {}, [[1]]),
    ("min-items-single", (T.INT, 0, 0), {"min_items": 2}, "min_items", {}, [1]),
    ("max-items-on-dict", (T.INT, K.DICT, 0), {"max_items": 0}, "max_items", {}, [{"a": 1}]),
    ("max-keys-on-list", (T.INT, K.LIST, 0), {"max_keys": 0}, "max_keys", {}, [[1]]),
    (
        "required-with-default",
        (T.INT, 0, F.REQUIRED | F.HAS_DEFAULT),
        {"default": 3},
        "flags REQUIRED",
        {"flags": F.HAS_DEFAULT},
        [MISSING, 1],
    ),
    ("default-without-flag", (T.INT, 0, 0), {"default": 3}, "default_value", {}, [MISSING, 1]),
    ("unnamed-flag-bits", (T.INT, 0, 64 | 128), {}, "flags", {"flags": 0}, [MISSING, 1]),
    ("float-bound-nan", (T.FLOAT, 0, 0), {"lo": float("nan")}, "min_value", {}, [-1e300, 0.0]),
    ("code-past-255", (258, 0, 0), {}, "code", {"code": T.INT}, [1, "2"]),
    ("container-past-255", (T.INT, 257, 0), {}, "container", {"container": K.LIST}, [[1], 1]),
    (
        "flags-past-255",
        (T.INT, 0, 256 | F.ALLOW_NULL),
        {},
        "flags",
        {"flags": F.ALLOW_NULL},
        [None, 1],
    ),
]


def case_ids(cases):
    return [c[0] for c in cases]


def build(field, kw):
    kw = dict(kw)
    if kw.get("nested_plan") is de.FieldPlan:
        kw["nested_plan"] = de.FieldPlan()
    return field_plan(*field, **kw)


@pytest.mark.parametrize(
    "field, kw, argument, reason, every_call, values",
    [c[1:] for c in DECLINES],
    ids=case_ids(DECLINES),
)
def test_a_finding_that_declines_comes_with_the_declines(
    field, kw, argument, reason, every_call, values
):
    plan = build(field, kw)
    f = [f for f in plan.check() if f.argument == argument]
    f = only(f)
    assert (f.reason, f.code, f.effect, f.every_call) == (
        reason,
        getattr(de.DeclineReason, reason),
        "declines",
        every_call,
    )
    assert (f.entry, f.name, f.path) == (0, "f", "f")
    assert f.message.startswith("field 'f' (") and str(f) == f.message
    assert f.message.endswith("so every call declines") == every_call
    for value in values:
        assert outcome(plan, value) == ("result", None), value
    # The finding's reason is the one that some value meets (others may decline earlier).
    assert reason in {plan.explain({"f": v}).reason for v in values}
    if every_call:
        assert outcome(plan, MISSING) == ("result", None)
        assert outcome(plan, None) == ("result", None)


@pytest.mark.parametrize(
    "kw, argument, declined, accepted", [c[1:] for c in DECLINES_SOME], ids=case_ids(DECLINES_SOME)
)
def test_a_finding_on_some_values_never_claims_every_call(kw, argument, declined, accepted):
    plan = field_plan(T.ENUM, 0, F.REQUIRED, **kw)
    f = only(plan.check())
    assert (f.argument, f.reason, f.effect, f.every_call) == (
        argument,
        "CONFIG_NOT_HANDLED",
        "declines",
        False,
    )
    for value in declined:
        assert outcome(plan, value) == ("result", None)
    for value in accepted:
        assert outcome(plan, value)[1] == {"f": Genre.SF}


@pytest.mark.parametrize(
    "code, container, kw, argument, reason, values",
    [c[1:] for c in DECLINES_NON_EMPTY],
    ids=case_ids(DECLINES_NON_EMPTY),
)
def test_items_without_a_rule_decline_every_non_empty_value(
    code, container, kw, argument, reason, values
):
    plan = field_plan(code, container, F.REQUIRED, **kw)
    f = only([f for f in plan.check() if f.effect != "ignored"])
    assert (f.argument, f.reason, f.effect, f.every_call) == (argument, reason, "declines", False)
    for value in values:
        assert outcome(plan, value) == ("result", None)
    empty = {} if container == K.DICT else []
    assert outcome(plan, empty)[1] is not None


@pytest.mark.parametrize(
    "field, kw, argument, values", [c[1:] for c in RAISES], ids=case_ids(RAISES)
)
def test_a_finding_that_raises_comes_with_the_exception(field, kw, argument, values):
    plan = build(field, kw)
    f = only(plan.check())
    assert (f.argument, f.reason, f.effect, f.every_call) == (
        argument,
        "CONFIG_NOT_HANDLED",
        "raises",
        False,
    )
    assert "execute raises" in f.message
    for value in values:
        kind, got = outcome(plan, value)
        assert kind == "raised", (value, got)
    # A missing key reaches no comparison.
    assert outcome(plan, MISSING) == ("result", {})


@pytest.mark.parametrize(
    "field, kw, argument, without, values", [c[1:] for c in IGNORED], ids=case_ids(IGNORED)
)
def test_an_ignored_argument_changes_no_result(field, kw, argument, without, values):
    plan = build(field, kw)
    f = only(plan.check())
    assert (f.argument, f.effect, f.every_call) == (argument, "ignored", False)
    assert f.reason in ("CONFIG_NOT_HANDLED", "CODE_NOT_HANDLED", "CONTAINER_NOT_HANDLED")
    assert f.message.endswith("ignored")
    code, container, flags = field
    kept = {"code": code & 255, "container": container & 255, "flags": flags & 255}
    kept.update({k: v for k, v in without.items() if k in kept})
    rest = {k: v for k, v in kw.items() if k != _keyword(argument)}
    rest.update({k: v for k, v in without.items() if k not in kept})
    plain = field_plan(kept["code"], kept["container"], kept["flags"], **rest)
    assert plain.check() == []
    for value in values:
        assert outcome(plan, value) == outcome(plain, value), value


def _keyword(argument):
    return {"min_value": "lo", "max_value": "hi", "default_value": "default"}.get(
        argument, argument
    )


def test_sound_plans_have_no_findings():
    author = field_plan(T.STR, 0, F.REQUIRED | F.TRIM, name="name", min_length=1, max_length=9)
    plan = de.FieldPlan()
    plan.add("a", T.INT, 0, F.HAS_DEFAULT, 0, 0, 10, -1, -1, multiple_of=2)
    plan.add(
        "b", T.DECIMAL, 0, F.ALLOW_NULL, None, D(0), D(9), -1, -1, max_digits=3, decimal_places=2
    )
    plan.add("c", T.STR, K.SET, 0, None, None, None, -1, -1, min_items=1, max_items=3)
    plan.add("d", T.CHOICE, 0, 0, None, None, None, -1, -1, choices={"x"})
    plan.add("e", T.ENUM, 0, F.READ_ONLY, None, None, None, -1, -1, **ENUM_ARGS)
    plan.add("f", T.NESTED, K.LIST, 0, None, None, None, -1, -1, nested_plan=author, max_items=2)
    plan.add("g", T.INT, K.DICT, 0, None, None, None, -1, -1, max_keys=4)
    plan.add("h", T.STR, 0, F.ALLOW_BLANK, None, None, None, 0, 0, pattern=re.compile(""))
    plan.add("i", T.PASSTHROUGH, K.TUPLE, 0, None, None, None, -1, -1)
    assert plan.check() == [] and author.check() == []
    assert de.FieldPlan().check() == []


def test_the_issue_plan_reports_that_every_call_declines():
    plan = de.FieldPlan()
    plan.add("isbn", T.STR, K.NONE, F.REQUIRED, None, None, None, -1, -1, pattern=r"^97[89]\d{10}$")
    (f,) = plan.check()
    assert str(f) == (
        "field 'isbn' (STR): pattern is a str, not a compiled pattern (re.compile): every present "
        "value declines; so every call declines"
    )
    assert repr(f) == f"<Finding CONFIG_NOT_HANDLED: {f}>"
    for _ in range(10):
        plan.execute({"isbn": "9780441013593"})
    assert plan.stats()["declined"] == {"CONFIG_NOT_HANDLED": 10}


def test_an_unhashable_name_raises_on_every_call():
    plan = field_plan(T.INT, name=["f"])
    (f,) = plan.check()
    assert (f.argument, f.reason, f.effect, f.every_call) == ("name", "UNHASHABLE", "raises", True)
    assert f.name == ["f"] and f.path == "['f']"
    with pytest.raises(TypeError):
        plan.execute({})


@pytest.mark.parametrize(
    "outer_flags, container, every_call, path",
    [
        (F.REQUIRED, K.NONE, True, "author.isbn"),
        (0, K.NONE, False, "author.isbn"),
        (F.REQUIRED | F.ALLOW_NULL, K.NONE, False, "author.isbn"),
        (F.REQUIRED, K.LIST, False, "author[].isbn"),
    ],
)
def test_nested_plans_are_checked_under_their_path(outer_flags, container, every_call, path):
    inner = field_plan(T.STR, 0, F.REQUIRED, name="isbn", pattern="^97")
    outer = de.FieldPlan()
    outer.add("title", T.STR, 0, 0, None, None, None, -1, -1)
    outer.add(
        "author", T.NESTED, container, outer_flags, None, None, None, -1, -1, nested_plan=inner
    )
    (f,) = outer.check()
    assert (f.path, f.entry, f.name, f.argument) == (path, 0, "isbn", "pattern")
    assert f.every_call == every_call
    assert f.message.startswith(f"field '{path}' (STR): pattern")
    (own,) = inner.check()
    assert own.path == "isbn" and own.every_call


def test_a_plan_that_nests_itself_is_checked_once():
    plan = de.FieldPlan()
    plan.add("n", T.INT, 0, 0, None, None, None, -1, -1, pattern=re.compile("x"))
    plan.add("child", T.NESTED, 0, F.ALLOW_NULL, None, None, None, -1, -1, nested_plan=plan)
    other = de.FieldPlan()
    other.add("a", T.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=plan)
    other.add("b", T.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=plan)
    assert [f.path for f in plan.check()] == ["n"]
    assert [f.path for f in other.check()] == ["a.n"]


def test_check_stores_nothing_and_leaves_add_working():
    plan = field_plan(T.CHOICE, choices=["a"])
    first = plan.check()
    assert [str(f) for f in plan.check()] == [str(f) for f in first]
    plan.add("g", T.INT, 0, 0, None, None, None, -1, -1)
    assert len(plan) == 2 and len(plan.check()) == 1
    assert plan.stats()["calls"] == 0


# --- RowPlan ------------------------------------------------------------------------------------


class Book:
    pass


class Slotted:
    __slots__ = ("id",)


def placeholder(value, *, field_name, owner_model_name):
    return (value, field_name, owner_model_name)


def legacy_placeholder(pk):
    return pk


def takes_kwargs(value, **where):
    return value


def defaults_kept(value, field_name=None, owner_model_name=None, extra=1):
    return value


def needs_more(value, other, *, field_name, owner_model_name):
    return value


def value_named_like_a_keyword(field_name, *, owner_model_name):
    return field_name


def positional_only(value, field_name, /, owner_model_name):
    return value


class PlainClass:
    def __init__(self, pk, *, field_name, owner_model_name):
        self.pk = pk


class ClassWithoutKeywords:
    def __init__(self, pk):
        self.pk = pk


class NoInit:
    pass


class Holder:
    def make(self, value, *, field_name, owner_model_name):
        return value

    def make_legacy(self, value):
        return value


PLACEHOLDERS = [
    ("function", lambda: placeholder, True),
    ("kwargs", lambda: takes_kwargs, True),
    ("defaults", lambda: defaults_kept, True),
    ("class", lambda: PlainClass, True),
    ("bound-method", lambda: Holder().make, True),
    ("partial", lambda: functools.partial(placeholder), True),
    ("lambda", lambda: lambda v, **kw: v, True),
    ("legacy", lambda: legacy_placeholder, False),
    ("needs-more", lambda: needs_more, False),
    ("value-named-field-name", lambda: value_named_like_a_keyword, False),
    ("positional-only", lambda: positional_only, False),
    ("class-without-keywords", lambda: ClassWithoutKeywords, False),
    ("class-without-init", lambda: NoInit, False),
    ("bound-method-legacy", lambda: Holder().make_legacy, False),
    ("not-callable", lambda: "RelatedNotLoaded", False),
]


def row_plan(model=Book, related=placeholder, columns=(("id", "id", T.INT, 0),)):
    plan = de.RowPlan()
    plan.set_model(model, related, "Book")
    for column in columns:
        plan.add(*column)
    return plan


@pytest.mark.parametrize("make, accepts", [c[1:] for c in PLACEHOLDERS], ids=case_ids(PLACEHOLDERS))
def test_a_placeholder_that_cannot_take_the_call_is_reported(make, accepts):
    plan = row_plan(
        related=make(), columns=[("id", "id", T.INT, 0), ("a", "author", T.INT, C.FK_WRAP)]
    )
    findings = plan.check()
    batch = [{"id": 1, "a": 7}]
    assert (plan.execute(batch) is not None) == accepts
    if accepts:
        assert findings == []
        return
    f = only(findings)
    assert (f.entry, f.name, f.path, f.argument) == (1, "a", None, "related_not_loaded")
    assert (f.reason, f.effect, f.every_call) == ("PLACEHOLDER_RAISED", "declines", False)
    assert plan.explain(batch).reason == "PLACEHOLDER_RAISED"
    # None is stored without the placeholder.
    assert plan.execute([{"id": 1, "a": None}]) is not None


def test_a_placeholder_without_fk_columns_is_never_called():
    assert row_plan(related="not callable").check() == []


def test_a_callable_whose_parameters_cannot_be_read_is_not_judged():
    # print refuses the keywords, but a built-in function's parameters are not inspected.
    plan = row_plan(related=print, columns=[("a", "a", T.INT, C.FK_WRAP)])
    assert plan.check() == [] and plan.execute([{"a": 1}]) is None


@pytest.mark.parametrize(
    "model, exception",
    [("Book", TypeError), (42, TypeError), (Slotted, AttributeError), (object, AttributeError)],
)
def test_a_model_that_cannot_be_built_raises_on_every_batch(model, exception):
    plan = row_plan(model=model)
    f = only(plan.check())
    assert (f.entry, f.name, f.argument, f.reason) == (None, None, "model_cls", "MODEL_NOT_HANDLED")
    assert (f.effect, f.every_call) == ("raises", True)
    assert f.message.startswith("model: model_cls ") and f.message.endswith("so every call raises")
    assert exception.__name__ in f.message
    with pytest.raises(exception):
        plan.execute([{"id": 1}])


class ReadOnlySnapshot:
    @property
    def _original_values(self):
        return {}


class SettableSnapshot:
    _original_values = property(lambda self: self.__dict__["snap"])

    @_original_values.setter
    def _original_values(self, value):
        self.__dict__["snap"] = value


@pytest.mark.parametrize("model, refused", [(ReadOnlySnapshot, True), (SettableSnapshot, False)])
def test_a_read_only_original_values_refuses_every_batch(model, refused):
    plan = row_plan(model=model)
    findings = plan.check()
    assert (plan.execute([{"id": 1}]) is None) == refused
    if not refused:
        assert findings == []
        return
    f = only(findings)
    assert (f.argument, f.reason, f.effect, f.every_call) == (
        "model_cls",
        "ORIGINAL_VALUES_REFUSED",
        "declines",
        True,
    )
    assert plan.explain([{"id": 1}]).reason == "ORIGINAL_VALUES_REFUSED"


def test_an_unbound_plan_raises_on_every_batch():
    plan = de.RowPlan()
    plan.add("id", "id", T.INT, 0)
    f = only(plan.check())
    assert (f.argument, f.reason, f.effect, f.every_call) == (
        "model_cls",
        "MODEL_NOT_HANDLED",
        "raises",
        True,
    )
    with pytest.raises(SystemError):
        plan.execute([{"id": 1}])


COLUMNS = [
    # (key, attr, code, flags), argument, reason, effect, every call, a batch it reaches
    (
        "passthrough",
        ("v", "v", T.PASSTHROUGH, 0),
        "code",
        "CODE_NOT_HANDLED",
        "declines",
        False,
        [{"v": 1}],
    ),
    (
        "duration",
        ("v", "v", T.DURATION, 0),
        "code",
        "CODE_NOT_HANDLED",
        "declines",
        False,
        [{"v": 1}],
    ),
    ("nested", ("v", "v", T.NESTED, 0), "code", "CODE_NOT_HANDLED", "declines", False, [{"v": {}}]),
    ("unnamed-code", ("v", "v", 13, 0), "code", "CODE_NOT_HANDLED", "declines", False, [{"v": 1}]),
    ("unhashable-key", (["v"], "v", T.INT, 0), "key", "MISSING_KEY", "declines", True, [{"v": 1}]),
    (
        "unhashable-attr",
        ("v", ["v"], T.INT, 0),
        "attr",
        "STORE_REFUSED",
        "declines",
        True,
        [{"v": None}],
    ),
]


@pytest.mark.parametrize(
    "column, argument, reason, effect, every_call, rows",
    [c[1:] for c in COLUMNS],
    ids=case_ids(COLUMNS),
)
def test_a_column_that_declines_is_reported(column, argument, reason, effect, every_call, rows):
    plan = row_plan(columns=[column])
    f = only(plan.check())
    assert (f.entry, f.name, f.argument) == (0, column[0], argument)
    assert (f.reason, f.effect, f.every_call) == (reason, effect, every_call)
    assert plan.execute(rows) is None
    assert plan.explain(rows).reason == reason
    if not every_call:
        assert plan.execute([{"v": None}]) is not None


@pytest.mark.parametrize(
    "given, kept, argument",
    [
        ((258, 0), (T.INT, 0), "code"),
        ((T.INT, 4 | 8), (T.INT, 0), "flags"),
        ((T.INT, 257), (T.INT, 1), "flags"),
    ],
)
def test_column_bits_that_are_cut_or_unnamed_are_ignored(given, kept, argument):
    plan = row_plan(columns=[("v", "v", *given)])
    plain = row_plan(columns=[("v", "v", *kept)])
    f = only(plan.check())
    assert (f.argument, f.effect, f.every_call) == (argument, "ignored", False)
    assert plain.check() == []
    rows = [{"v": 5}, {"v": None}]
    assert [vars(b) for b in plan.execute(rows)] == [vars(b) for b in plain.execute(rows)]


def test_nullable_and_fk_columns_of_a_sound_plan_have_no_findings():
    plan = row_plan(
        columns=[
            ("id", "id", T.INT, 0),
            ("a", "author", T.INT, C.FK_WRAP | C.NULLABLE),
            ("p", "price", T.DECIMAL, C.NULLABLE),
            ("j", "meta", T.JSON, 0),
        ]
    )
    assert plan.check() == []
    assert de.RowPlan().check()[0].argument == "model_cls"


# --- the plans this repository ships ------------------------------------------------------------


def test_the_demo_and_bench_plans_have_no_findings(monkeypatch):
    import pathlib

    root = pathlib.Path(__file__).resolve().parent.parent
    if not (root / "demo").is_dir():
        pytest.skip("not run from a source checkout")
    monkeypatch.syspath_prepend(str(root / "bench"))
    monkeypatch.syspath_prepend(str(root / "demo"))
    import bench_hydration
    import bench_validation
    import catalogue

    plans = [catalogue.Author._row_plan, catalogue.Book._row_plan]
    plans += [catalogue.AuthorInput._plan, catalogue.BookSubmission._plan]
    plans += [bench_hydration.Hydration(t.model, t.columns).plan for t in bench_hydration.TABLES]
    plans.append(bench_validation.submission()[0]._plan)
    for plan in plans:
        assert plan.check() == [], plan


# --- costs and callbacks --------------------------------------------------------------------------


def test_check_keeps_nothing():
    fields = build(*IGNORED[0][1:3])
    bad = build(*RAISES[0][1:3])
    rows = row_plan(
        related=legacy_placeholder, columns=[("a", "a", T.INT, C.FK_WRAP), (["k"], "k", 0, 4)]
    )
    for plan in (fields, bad, rows, de.RowPlan(), field_plan(T.INT)):
        assert_no_leak(plan.check, calls=500)

    class Stop:
        def __gt__(self, other):
            raise KeyboardInterrupt

    stopped = field_plan(T.INT, lo=Stop())

    def raised():
        with pytest.raises(KeyboardInterrupt):
            stopped.check()

    assert_no_leak(raised, calls=500)


@in_child
def test_callbacks_run_by_check_cannot_change_the_plan_under_it():
    plan = de.FieldPlan()
    refused = []

    class Bound:
        # Compared while check() runs: tries to change the plan under it.
        def __gt__(self, other):
            try:
                plan.add("late", T.INT, 0, 0, None, None, None, -1, -1)
            except RuntimeError as e:
                refused.append(str(e))
            return False

        __lt__ = __gt__

    class Stop:
        def __gt__(self, other):
            raise KeyboardInterrupt

    plan.add("a", T.INT, 0, 0, None, Bound(), Bound(), -1, -1)
    plan.check()
    assert refused and len(plan) == 1, refused
    plan.add("b", T.INT, 0, 0, None, Stop(), None, -1, -1)
    with pytest.raises(KeyboardInterrupt):
        plan.check()
    plan.add("late", T.INT, 0, 0, None, None, None, -1, -1)  # allowed again

    rows = de.RowPlan()

    class Key(str):
        # Shown in each finding's place: tries to change the plan under check().
        def __repr__(self):
            try:
                rows.add("late", "late", T.INT, 0)
            except RuntimeError as e:
                refused.append(str(e))
            return "Key()"

    rows.set_model(Book, placeholder, "M")
    rows.add(Key("a"), "a", T.INT, 0)
    rows.add(Key("b"), "b", T.PASSTHROUGH, 0)
    (finding,) = rows.check()
    assert finding.message.startswith("column Key() (PASSTHROUGH)")
    assert refused[-1] == "RowPlan.add() called while the plan is executing", refused
    assert len(rows) == 2


# --- differential: random fields, every finding held to its word ------------------------------

VALUES = [
    MISSING,
    None,
    0,
    1,
    7,
    2.5,
    -1e300,
    "",
    "a",
    "sf",
    "SF",
    "7",
    " 1",
    "2024-01-02",
    "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
    b"ab",
    D("1.5"),
    True,
    Genre.SF,
    [],
    [1],
    ["a"],
    [""],
    ("a", "a"),
    {},
    {"k": 1},
    {"k": "a"},
    {"name": "x"},
]
OBJECT_ARGS = {
    "lo": [None, 0, 10, "0", float("nan"), D(1)],
    "hi": [None, 1, 5.5, "9", D(0)],
    "default": [None, 3],
    "multiple_of": [None, 0, 2, "2", float("nan")],
    "choices": [None, frozenset({"a", 1}), ["a"], frozenset()],
    "enum_cls": [None, Genre, 3],
    "enum_by_value": [None, {"sf": Genre.SF}, ["sf"]],
    "enum_by_name": [None, {"SF": Genre.SF}, ["SF"]],
    "pattern": [None, re.compile("a"), "a", re.compile(b"a"), object()],
    "nested_plan": [None, de.FieldPlan],
}
INT_ARGS = {
    name: [-1, 0, 1, 3]
    for name in (
        "min_length",
        "max_length",
        "min_items",
        "max_items",
        "max_digits",
        "decimal_places",
        "max_keys",
    )
}
CODES = [getattr(T, n) for n in dir(T) if n.isupper()] + [12, 258, -1]


def random_field():
    from hypothesis import strategies as st

    args = {k: st.sampled_from(v) for k, v in {**OBJECT_ARGS, **INT_ARGS}.items()}
    return st.fixed_dictionaries(
        {
            "code": st.sampled_from(CODES),
            "container": st.sampled_from([0, 1, 2, 3, 4, 7, 257]),
            # Mostly the flag sets schemas use; sometimes any byte, or a value past it.
            "flags": st.sampled_from([0, 1, 2, 3, 4, 5, 16, 17, 32, 33, 65, 257])
            | st.integers(0, 511),
        },
        optional=args,
    )


def make_field(spec):
    spec = dict(spec)
    if spec.get("nested_plan") is de.FieldPlan:
        inner = de.FieldPlan()
        inner.add("name", T.STR, 0, F.REQUIRED, None, None, None, -1, -1)
        spec["nested_plan"] = inner
    return field_plan(spec.pop("code"), spec.pop("container"), spec.pop("flags"), **spec)


def without(spec, finding):
    """The field's arguments less the one the finding calls ignored."""
    spec = dict(spec)
    arg = finding.argument
    if arg in ("code", "container", "flags") and "outside 0 to 255" in finding.message:
        spec[arg] &= 255
    elif arg.startswith("flags "):
        spec["flags"] &= ~getattr(F, arg.split()[1])
    elif arg == "flags":
        spec["flags"] &= 63
    else:
        spec.pop(_keyword(arg), None)
    return spec


def fuzz_test(fn):
    from fuzzing import FUZZ
    from hypothesis import given

    return FUZZ(given(random_field())(fn))


@fuzz_test
def test_random_fields_behave_as_their_findings_say(spec):
    plan = make_field(spec)
    outcomes = {i: outcome(plan, v) for i, v in enumerate(VALUES)}
    for f in plan.check():
        assert str(f) == f.message and f.effect in ("ignored", "declines", "raises")
        present = [i for i, v in enumerate(VALUES) if v is not MISSING and v is not None]
        if f.effect == "ignored":
            plain = make_field(without(spec, f))
            for i, v in enumerate(VALUES):
                assert outcome(plain, v) == outcomes[i], (f, v)
        elif "every present value declines" in f.message:
            for i in present:
                assert outcomes[i] in (("result", None), ("raised", TypeError)), (f, VALUES[i])
        elif "every non-empty value declines" in f.message:
            for i in present:
                if isinstance(VALUES[i], (list, tuple, dict)) and VALUES[i]:
                    assert outcomes[i][1] is None or outcomes[i][0] == "raised", (f, VALUES[i])
        if f.every_call:
            for i in outcomes:
                assert outcomes[i][0] == "raised" or outcomes[i][1] is None, (f, VALUES[i])
