"""Differential fuzzing of FieldPlan.execute_json against execute(json.loads(text)): random plans
over JSON text written from random payloads (any whitespace, escapes, number forms, key order,
unknown and repeated keys), damaged by random edits, given as str, bytes and bytearray."""

import json

from fuzzing import assert_same_outcome, describe, fuzz_settings, native_outcome, reachable_ids
from hypothesis import event, given
from hypothesis import strategies as st
from json_text import INPUT_KINDS, as_input, damaged, json_text, jsonable, reference
from test_fuzz_validate import build, payloads, plan_objects, plans
from velmora import _dataengine as de


def check(plan, desc, data):
    expected, payload = reference(plan, data)
    native = ("none",)
    try:
        out = plan.execute_json(data)
        native = ("none",) if out is None else ("value", out)
    except Exception as e:  # noqa: BLE001
        native = ("raise", type(e), e)
    if native[0] == "none":
        # A decline is always allowed; but only where the reference did not raise.
        assert expected[0] != "raise", f"declined where execute raised {describe(expected)}"
    else:
        assert_same_outcome(native, expected, reachable_ids(*plan_objects(desc)))
    try:
        decline = plan.explain_json(data)
    except Exception as e:  # noqa: BLE001
        assert native[0] == "raise" and type(e) is native[1], (e, describe(native))
    else:
        assert native[0] != "raise", (decline, describe(native))
        assert (decline is None) == (native[0] == "value"), (decline, describe(native))
        # Where json.loads reads the text, the explanation is explain()'s of its payload.
        if decline is not None and isinstance(payload, dict) and expected[0] == "none":
            if decline.reason not in ("JSON_NOT_HANDLED", "INVALID_JSON"):
                assert explained(decline) == explained(plan.explain(payload)), decline
    return native, expected


def explained(d):
    return (
        None if d is None else (d.reason, d.path, d.value_type, d.exception, d.message, d.summary)
    )


@st.composite
def documents(draw):
    desc = draw(plans())
    payload = draw(payloads(desc))
    # A payload that is not a dict is written as what it is: a document that is not an object.
    value = jsonable(payload)
    text = draw(damaged(draw(json_text(value))))
    return desc, as_input(text, draw(INPUT_KINDS))


@fuzz_settings(500)
@given(documents())
def test_execute_json_agrees_with_execute_of_json_loads(case):
    desc, data = case
    plan = build(de.FieldPlan, desc)
    native, expected = check(plan, desc, data)
    event(f"native {native[0]}, reference {expected[0]}")


def outcome_of(call):
    try:
        result = call()
    except Exception as e:  # noqa: BLE001
        return ("raise", type(e), str(e))
    return ("none",) if result is None else ("value", result)


@fuzz_settings(300)
@given(documents())
def test_bytes_with_a_utf8_byte_order_mark_read_as_without_it(case):
    # json.loads decodes such bytes as UTF-8 without the mark; so does execute_json, which the
    # test above holds to json.loads for the unmarked document.
    desc, data = case
    body = data.encode("utf-8", "surrogatepass") if isinstance(data, str) else bytes(data)
    plan = build(de.FieldPlan, desc)
    marked = outcome_of(lambda: plan.execute_json(b"\xef\xbb\xbf" + body))
    assert marked == outcome_of(lambda: plan.execute_json(body))
    event(f"marked: {marked[0]}")


@fuzz_settings(300)
@given(st.data())
def test_accepted_documents_are_not_declined_for_their_form(data):
    # Plans whose payloads the dict path accepts: the JSON form (whitespace, escapes, key order,
    # unknown keys, str or bytes) must not make execute_json decline them.
    desc = data.draw(plans())
    plan = build(de.FieldPlan, desc)
    payload = data.draw(payloads(desc))
    if not isinstance(payload, dict) or type(payload) is not dict:
        return
    value = jsonable(payload)
    text = data.draw(json_text(value))
    if "NaN" in text or "Infinity" in text:
        return
    expected = native_outcome(lambda: plan.execute(json.loads(text)))
    if expected[0] != "value":
        return
    got = plan.execute_json(as_input(text, data.draw(INPUT_KINDS)))
    assert got is not None, plan.explain_json(text)
    event("accepted")
