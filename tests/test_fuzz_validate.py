"""Differential fuzzing of FieldPlan validation against the reference model: random plans (every
code, container kind, flag set and constraint, nested plans) over payloads shaped for them."""

import decimal

import model
import pytest
from fuzzing import (
    ENUMS,
    MEMBERS,
    PATTERNS,
    NoSearch,
    Row,
    SearchRaises,
    assert_same_explanation,
    assert_same_outcome,
    fuzz_settings,
    hashable_scalars,
    model_outcome,
    native_outcome,
    reachable_ids,
    values,
    values_for,
)
from hypothesis import event, given
from hypothesis import strategies as st
from velmora import _dataengine as de

CODES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 17, 18]
NAMES = ["a", "b", "c", "d", 1, ("t",)]
small = st.sampled_from([-7, -1, -1, 0, 1, 2, 3, 5])
bounds = st.one_of(
    st.none(),
    st.none(),
    st.integers(-5, 5),
    st.sampled_from([0.5, -1.5, 1e300, float("nan")]),
    st.sampled_from([decimal.Decimal(s) for s in ("1.5", "-2", "NaN", "100")]),
    st.sampled_from(["a", 2**70]),
)
multiples = st.one_of(
    st.none(),
    st.none(),
    st.sampled_from([0, 1, 2, 3, 5, -2, 0.5, 0.1, decimal.Decimal("0.5"), "x", 2**70]),
)


@st.composite
def fields(draw, depth, code=None, container=None):
    if code is None:
        code = draw(st.one_of(st.sampled_from(CODES), st.sampled_from(CODES), st.integers(0, 255)))
    f = dict(
        name=draw(st.sampled_from(NAMES * 8 + [[], "e"])),  # [] raises on lookup
        code=code,
        container=draw(st.one_of(st.sampled_from([0, 0, 0, 0, 1, 2, 3, 4]), st.integers(0, 255))),
        flags=draw(
            st.one_of(
                st.integers(0, 63), st.sampled_from([0, 1, 2, 4, 16, 32, 48]), st.integers(0, 255)
            )
        ),
        default_value=draw(st.one_of(st.none(), values)),
        min_value=draw(bounds),
        max_value=draw(bounds),
        min_length=draw(small),
        max_length=draw(small),
        multiple_of=draw(multiples),
        min_items=draw(small),
        max_items=draw(small),
        max_digits=draw(small),
        decimal_places=draw(small),
        max_keys=draw(small),
    )
    if container is not None:
        f["container"] = container
    if code == model.CHOICE:
        f["choices"] = draw(
            st.one_of(
                st.lists(hashable_scalars, max_size=5).map(set),
                st.lists(hashable_scalars, max_size=5).map(frozenset),
                st.sampled_from([{"a", "b"}, frozenset({1, 2.5, None}), ["a", "b"]]),
            )
        )
    if code == model.ENUM:
        cls = draw(st.sampled_from(ENUMS))
        by_value = {m.value: m for m in cls}
        f.update(
            enum_cls=cls,
            enum_by_name={m.name: m for m in cls},
            enum_by_value=draw(st.sampled_from([by_value, Row(by_value), list(by_value)])),
        )
    if code == model.STR:
        f["pattern"] = draw(
            st.one_of(
                st.none(), st.sampled_from(PATTERNS), st.sampled_from([NoSearch(), SearchRaises()])
            )
        )
    if code == model.NESTED:
        f["nested_plan"] = ("plan", draw(plans(depth - 1)) if depth else [])
    return f


def plans(depth=2):
    return st.lists(fields(depth), max_size=5 if depth == 2 else 3)


def build(plan_cls, desc):
    plan = plan_cls()
    for f in desc:
        f = dict(f)
        if "nested_plan" in f:
            f["nested_plan"] = build(plan_cls, f["nested_plan"][1])
        plan.add(**f)
    return plan


@st.composite
def item_for(draw, f):
    code = f["code"]
    if code == model.CHOICE and f["choices"] and draw(st.booleans()):
        return draw(st.sampled_from(sorted(f["choices"], key=repr)))
    if code == model.ENUM and draw(st.booleans()):
        member = draw(st.sampled_from(list(f["enum_cls"])))
        return draw(st.sampled_from([member, member.value, member.name]))
    if code == model.NESTED and draw(st.integers(0, 4)):
        return draw(payloads(f["nested_plan"][1]))
    return draw(values_for(code))


@st.composite
def value_for(draw, f):
    if not draw(st.integers(0, 9)):
        return None
    kind = f["container"]
    if kind == 0 or not draw(st.integers(0, 9)):
        return draw(item_for(f))
    if kind == 4:
        keys = st.one_of(st.sampled_from(["k", "l", "m"]), st.sampled_from([1, "", "k"]))
        return draw(st.dictionaries(keys, item_for(f), max_size=4))
    items = draw(st.lists(item_for(f), max_size=4))
    return draw(st.sampled_from([list, tuple, list, set, iter]))(items) if items else items


@st.composite
def payloads(draw, desc):
    payload = {}
    for f in desc:
        if draw(st.integers(0, 6)):
            try:
                payload[f["name"]] = draw(value_for(f))
            except TypeError:  # an unhashable name: the plan itself raises on it
                pass
    if draw(st.integers(0, 3)) == 0:
        payload.update(draw(st.dictionaries(st.sampled_from(NAMES), values, max_size=2)))
    if not draw(st.integers(0, 24)):
        return draw(st.sampled_from([Row, list, tuple]))(payload)
    return payload


def plan_objects(desc):
    """What the plan hands out of its own: defaults and enumeration members."""
    out = list(MEMBERS)
    for f in desc:
        out.append(f["default_value"])
        if "nested_plan" in f:
            out += plan_objects(f["nested_plan"][1])
    return out


def check(desc, payload):
    plan = build(de.FieldPlan, desc)
    native = native_outcome(lambda: plan.execute(payload))
    expected = model_outcome(lambda: build(model.FieldPlanModel, desc).execute(payload))
    assert_same_outcome(native, expected, reachable_ids(payload, *plan_objects(desc)))
    assert_same_explanation(lambda: plan.explain(payload), native, expected, rows=False)
    if expected[0] == "none":
        event(f"declined: {model.R(expected[1].reason).name}")
    return native


@st.composite
def plans_and_payloads(draw):
    desc = draw(plans())
    return desc, draw(payloads(desc))


@fuzz_settings(500)
@given(plans_and_payloads())
def test_validation_agrees_with_the_model(case):
    event(f"outcome: {check(*case)[0]}")


@pytest.mark.parametrize("code", CODES + [12, 255])
@fuzz_settings(100)
@given(data=st.data(), container=st.sampled_from([0, 0, 0, 1, 2, 3, 4, 7]))
def test_each_code_validates_like_the_model(code, container, data):
    desc = [data.draw(fields(1, code, container))]
    event(f"outcome: {check(desc, data.draw(payloads(desc)))[0]}")


@pytest.mark.parametrize("code", CODES)
@fuzz_settings(100)
@given(data=st.data())
def test_each_code_explains_its_declines_like_the_model(code, data):
    # One present scalar field, so that most examples reach the code's coercion and checks.
    f = data.draw(fields(1, code, container=0))
    f["name"] = "a"
    desc = [f]
    value = data.draw(item_for(f))
    event(f"outcome: {check(desc, {'a': value})[0]}")
