"""FieldPlan construction: the add() signature, argument conversion, stored encodings, lifetime."""

import enum
import gc
import re
import weakref

import pytest
import surface
from field_plans import DECLINED, C, F, T, add, validate_one
from velmora import _dataengine as de

# FieldPlan.add's parameters as the reference stub declares them.
ADD_PARAMETERS = surface.entry("FieldPlan.add").params

# One valid value for every parameter, in parameter order: a STR field named "f" without any
# constraint.
VALID = dict(name="f", code=T.STR, container=C.NONE, flags=0)
VALID.update((p.name, p.absent) for p in ADD_PARAMETERS if p.name not in VALID)


def test_all_arguments_by_position_and_by_keyword():
    plan = de.FieldPlan()
    plan.add(*VALID.values())
    plan.add(**VALID)
    assert len(plan) == 2


def test_the_nine_required_arguments_make_a_complete_call():
    plan = de.FieldPlan()
    plan.add("f", 1, 0, 0, None, None, None, -1, -1)
    assert plan.execute({"f": "x"}) == {"f": "x"}


@pytest.mark.parametrize("missing", [p.name for p in ADD_PARAMETERS if p.required])
def test_each_required_argument_is_required(missing):
    plan = de.FieldPlan()
    args = {k: v for k, v in VALID.items() if k != missing}
    with pytest.raises(TypeError):
        plan.add(**args)
    assert len(plan) == 0


@pytest.mark.parametrize("param", ADD_PARAMETERS, ids=lambda p: p.name)
def test_none_acceptance(param):
    plan = de.FieldPlan()
    args = dict(VALID, **{param.name: None})
    if param.accepts_none:
        plan.add(**args)
        assert len(plan) == 1
    else:
        with pytest.raises(TypeError):
            plan.add(**args)
        assert len(plan) == 0


def test_optional_defaults_mean_no_constraint():
    # An INT field with every optional argument left out takes any integer.
    plan = de.FieldPlan()
    plan.add("f", T.INT, C.NONE, 0, None, None, None, -1, -1)
    assert plan.execute({"f": 10**30}) == {"f": 10**30}


class Five(enum.IntEnum):
    FIVE = 5


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "param, value",
    [
        ("code", 2.0),
        ("code", "1"),
        ("code", 2**31),
        ("code", -(2**31) - 1),
        ("container", 1.5),
        ("flags", b"\x01"),
        ("min_length", 2**63),
        ("min_length", 1.0),
        ("max_keys", "3"),
        ("max_digits", -(2**63) - 1),
    ],
)
def test_unconvertible_integers_are_refused(param, value):
    plan = de.FieldPlan()
    with pytest.raises(TypeError):
        plan.add(**dict(VALID, **{param: value}))
    assert len(plan) == 0


@pytest.mark.parametrize(
    "code, value, expected",
    [
        (True, "x", "x"),  # True is STR (1) through the index protocol
        (257, "x", "x"),  # low 8 bits: STR
        (Five.FIVE, "2024-01-05", "date"),  # DATE
        (Index(2), "7", 7),  # INT
        (2 + 2**16, "7", 7),
    ],
)
def test_code_keeps_its_low_eight_bits(code, value, expected):
    plan = de.FieldPlan()
    plan.add("f", code, 0, 0, None, None, None, -1, -1)
    result = plan.execute({"f": value})["f"]
    if expected == "date":
        assert type(result).__name__ == "date"
    else:
        assert result == expected and type(result) is type(expected)


def test_container_of_minus_one_is_an_unhandled_kind():
    plan = add(de.FieldPlan(), "f", T.PASSTHROUGH, container=-1)
    assert plan.execute({"f": [1, 2]}) is None
    assert plan.execute({}) == {}


def test_flags_of_minus_one_store_every_bit():
    # HAS_DEFAULT among them: a missing key takes the default before REQUIRED is considered.
    plan = add(de.FieldPlan(), "f", T.STR, flags=-1, default_value="d")
    assert plan.execute({}) == {"f": "d"}
    # TRIM and ALLOW_BLANK among them too.
    assert plan.execute({"f": ""}) == {"f": ""}
    assert plan.execute({"f": " a"}) is None


@pytest.mark.parametrize(
    "param",
    [
        "min_length",
        "max_length",
        "min_items",
        "max_items",
        "max_digits",
        "decimal_places",
        "max_keys",
    ],
)
def test_any_negative_integer_means_no_constraint(param):
    code, container, value = {
        "min_length": (T.STR, C.NONE, "abc"),
        "max_length": (T.STR, C.NONE, "abc"),
        "min_items": (T.INT, C.LIST, [1]),
        "max_items": (T.INT, C.LIST, [1, 2, 3]),
        "max_digits": (T.DECIMAL, C.NONE, "123.456"),
        "decimal_places": (T.DECIMAL, C.NONE, "123.456"),
        "max_keys": (T.INT, C.DICT, {"a": 1, "b": 2}),
    }[param]
    results = [validate_one(code, value, container, **{param: n}) for n in (-1, -7, -(2**63))]
    assert results[0] is not DECLINED
    assert results[1] == results[0] == results[2]


@pytest.mark.parametrize(
    "code, bound, value",
    [(T.INT, 0, -1), (T.FLOAT, 0, -0.5), (T.INT, False, -1)],
)
def test_zero_and_false_bounds_are_real_bounds(code, bound, value):
    assert validate_one(code, value, min_value=bound) is DECLINED
    assert validate_one(code, value, min_value=None) == value


def test_len_counts_every_add_including_repeated_names():
    plan = de.FieldPlan()
    assert len(plan) == 0
    for i in range(5):
        add(plan, "same", T.STR)
        assert len(plan) == i + 1


# Made by each test, not at collection: a plan in a parametrize list would live until exit.
NOT_FIELD_PLANS = {
    "int": lambda: 42,
    "str": lambda: "plan",
    "row-plan": de.RowPlan,
    "the-class": lambda: de.FieldPlan,
    "object": object,
}


@pytest.mark.parametrize("make_bad", NOT_FIELD_PLANS.values(), ids=NOT_FIELD_PLANS.keys())
def test_nested_plan_must_be_a_field_plan(make_bad):
    plan = de.FieldPlan()
    add(plan, "a", T.STR)
    with pytest.raises(RuntimeError):
        add(plan, "b", T.NESTED, nested_plan=make_bad())
    assert len(plan) == 1
    assert plan.execute({"a": "x", "b": {}}) == {"a": "x"}


def test_an_uninitialised_subclass_instance_is_not_a_nested_plan():
    class Bare(de.FieldPlan):
        def __init__(self):  # never runs FieldPlan's own initialisation
            pass

    plan = de.FieldPlan()
    with pytest.warns(RuntimeWarning):
        with pytest.raises(RuntimeError):
            add(plan, "b", T.NESTED, nested_plan=Bare())
    assert len(plan) == 0


def test_a_python_subclass_works_as_plan_and_as_nested_plan():
    class Schema(de.FieldPlan):
        pass

    inner = add(Schema(), "x", T.INT)
    outer = add(Schema(), "n", T.NESTED, nested_plan=inner)
    assert outer.execute({"n": {"x": "1"}}) == {"n": {"x": 1}}


class Tracked:
    """Hashable, comparable and weakly referenceable: fits every reference argument."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other

    def __lt__(self, other):
        return False

    __gt__ = __lt__


@pytest.mark.parametrize(
    "param",
    [
        "name",
        "default_value",
        "min_value",
        "max_value",
        "multiple_of",
        "choices",
        "enum_cls",
        "enum_by_value",
        "enum_by_name",
        "pattern",
    ],
)
def test_the_plan_owns_and_releases_each_reference(param):
    obj = Tracked()
    ref = weakref.ref(obj)
    plan = de.FieldPlan()
    plan.add(**dict(VALID, **{param: obj}))
    del obj
    gc.collect()
    assert ref() is not None, "the plan must hold its own reference"
    del plan
    gc.collect()
    assert ref() is None, "destroying the plan must release it"


def test_nested_plan_lives_as_long_as_the_outer_plan():
    witness = Tracked()
    ref = weakref.ref(witness)
    inner = add(de.FieldPlan(), "x", T.INT, default_value=witness, flags=F.HAS_DEFAULT)
    del witness
    outer = add(de.FieldPlan(), "n", T.NESTED, nested_plan=inner)
    del inner
    gc.collect()
    # The nested plan is only reachable through the outer one, and still works.
    result = outer.execute({"n": {}})
    assert result["n"]["x"] is ref()
    del result
    del outer
    gc.collect()
    assert ref() is None


def test_nested_plan_with_another_code_is_kept_but_not_consulted():
    inner = add(de.FieldPlan(), "x", T.INT, flags=F.REQUIRED)
    outer = add(de.FieldPlan(), "s", T.STR, nested_plan=inner)
    del inner
    assert outer.execute({"s": "text"}) == {"s": "text"}


def test_add_stays_allowed_after_execute():
    plan = add(de.FieldPlan(), "a", T.INT)
    assert plan.execute({"a": 1, "b": "x"}) == {"a": 1}
    add(plan, "b", T.STR)
    assert plan.execute({"a": 1, "b": "x"}) == {"a": 1, "b": "x"}


def test_constraints_are_stored_not_checked():
    # Odd combinations are accepted at build time; only execute() shows their effect.
    plan = de.FieldPlan()
    add(plan, "c", T.CHOICE, choices=["a", "b"])  # not a set
    add(plan, "u", 200)  # no such code
    add(plan, "p", T.STR, pattern=re.compile("x").pattern)  # a str, which has no .search
    assert len(plan) == 3
    assert plan.execute({}) == {}
    assert plan.execute({"c": "a"}) is None
    assert plan.execute({"u": 1}) is None
    assert plan.execute({"p": "x"}) is None


def test_plan_instances_have_no_dict_and_no_weakrefs():
    plan = de.FieldPlan()
    with pytest.raises(AttributeError):
        plan.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(plan)
    with pytest.raises(TypeError):
        de.FieldPlan(1)
