"""Nested plans on small thread stacks. The interpreter's recursion budget counts levels, not
bytes: on a thread started with a small stack (threading.stack_size()) a plan nested in itself
or a chain of plans runs out of stack long before it runs out of budget. Past what the thread's
stack holds, every entry declines (the framework, whose Python calls take no C stack, then
answers); below it, the answer is the one a default stack gives. Each case runs in a child, so a
crash fails it alone."""

import json
import os
import threading

import pytest
from field_plans import add
from helpers import COUNTS_BLOCKS, assert_no_leak, in_child
from velmora import _dataengine as de

T, C = de.TypeCode, de.ContainerKind
KiB = 1024
# Deeper than any small stack holds, and than the reader's and the dump's level caps (128 levels
# for the dump, a list level being two).
TOP = 600
DUMP_CAP = {"field": 127, "list": 63}
# The reader's cap of 200 containers, in levels of each shape (a list level is two containers).
JSON_CAP = {"field": 199, "list": 99}
STACK_DETAIL = "the thread's stack is nearly used up"
INSTRUMENTED = bool(os.environ.get("VELMORA_INSTRUMENTED"))


def self_nested(shape):
    plan = add(de.FieldPlan(), "x", T.INT)
    if shape == "field":
        return add(plan, "n", T.NESTED, nested_plan=plan)
    return add(plan, "l", T.NESTED, C.LIST, nested_plan=plan)


def chain(shape, levels=TOP + 2):
    """Distinct plans, each nesting the next."""
    plans = [add(de.FieldPlan(), "x", T.INT) for _ in range(levels)]
    for outer, inner in zip(plans, plans[1:]):
        if shape == "field":
            add(outer, "n", T.NESTED, nested_plan=inner)
        else:
            add(outer, "l", T.NESTED, C.LIST, nested_plan=inner)
    return plans[0]


PLANS = {"self": self_nested, "chain": chain}


def texts(shape):
    """text(depth): a payload of `depth` nested levels below the top one, built without
    recursion (json.dumps and json.loads themselves overflow a small stack)."""
    if shape == "field":
        return lambda depth: '{"x": 1, "n": ' * depth + '{"x": 2}' + "}" * depth
    return lambda depth: '{"x": 1, "l": [' * depth + '{"x": 2}' + "]}" * depth


def payloads(shape, top):
    """The payload dicts of every depth up to `top`, each the next one's innermost part."""
    out = [{"x": 2}]
    for _ in range(top):
        out.append({"x": 1, "n": out[-1]} if shape == "field" else {"x": 1, "l": [out[-1]]})
    return out


# Each entry's call, and whether its answer is the accelerated one (not a decline).
ENTRIES = {
    "execute": (lambda plan, doc, text: plan.execute(doc), lambda r: r is not None),
    "execute_json": (lambda plan, doc, text: plan.execute_json(text), lambda r: r is not None),
    "explain": (lambda plan, doc, text: plan.explain(doc), lambda r: r is None),
    "explain_json": (lambda plan, doc, text: plan.explain_json(text), lambda r: r is None),
    "dump_json": (lambda plan, doc, text: plan.dump_json(doc), lambda r: r is not None),
    "explain_dump": (lambda plan, doc, text: plan.explain_dump(doc), lambda r: r is None),
}


def on_a_stack(size, fn):
    """fn() in a thread of `size` bytes of stack (0: the default); its result or exception."""
    out = []

    def run():
        try:
            out.append(("ok", fn()))
        except BaseException as e:  # handed to the test's thread
            out.append(("raised", e))

    threading.stack_size(size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    kind, value = out[0]
    if kind == "raised":
        raise value
    return value


def deepest(accepted, top):
    """The deepest depth in [0, top] whose call is accepted (what answers at n answers at every
    smaller depth), found by halves; -1 where none is."""
    if not accepted(0):
        return -1
    good, bad = 0, top + 1
    while bad - good > 1:
        mid = (good + bad) // 2
        if accepted(mid):
            good = mid
        else:
            bad = mid
    return good


def bounds_on(stack, plan, shape, entries=ENTRIES):
    """For each entry, on a thread of `stack` bytes: the deepest accepted depth and the answers
    there, one level deeper and at TOP."""
    docs = payloads(shape, TOP)
    text = texts(shape)

    def probe():
        out = {}
        for name in entries:
            call, accepted = ENTRIES[name]

            def run(depth):
                return call(plan, docs[depth], text(depth))

            d = deepest(lambda depth: accepted(run(depth)), TOP)
            out[name] = (d, run(d) if d >= 0 else None, run(d + 1), run(TOP))
        return out

    return on_a_stack(stack, probe)


def assert_declined_for_stack(decline, reasons, for_stack=True):
    assert decline is not None and decline.reason in reasons
    if for_stack:
        assert STACK_DETAIL in decline.message


@in_child
@pytest.mark.parametrize("shape", ["field", "list"])
@pytest.mark.parametrize("plans", sorted(PLANS))
@pytest.mark.parametrize("stack", [32 * KiB, 64 * KiB])
def test_small_stacks_decline_past_their_depth(stack, plans, shape):
    plan = PLANS[plans](shape)
    text = texts(shape)
    docs = payloads(shape, TOP)
    got = bounds_on(stack, plan, shape)

    for name in ("execute", "execute_json"):
        d, at, past, top = got[name]
        if d >= 0:
            assert at == plan.execute(json.loads(text(d)))
        assert past is None and top is None
    d, at, past, top = got["explain"]
    assert at is None
    assert_declined_for_stack(past, {"TOO_DEEP"})
    assert_declined_for_stack(top, {"TOO_DEEP"})
    # The document is read before it is validated: either may be the one the stack stops.
    d, at, past, top = got["explain_json"]
    assert at is None
    assert_declined_for_stack(past, {"JSON_NOT_HANDLED", "TOO_DEEP"}, for_stack=d < JSON_CAP[shape])
    d, at, past, top = got["dump_json"]
    if d >= 0:
        assert at == plan.dump_json(docs[d])
    assert past is None and top is None
    d, at, past, top = got["explain_dump"]
    assert at is None
    assert_declined_for_stack(past, {"TOO_DEEP"}, for_stack=d < DUMP_CAP[shape])

    if not INSTRUMENTED:
        # Each level takes a few hundred bytes: a small stack still holds a useful depth.
        assert min(got[name][0] for name in ENTRIES) >= (15 if stack == 32 * KiB else 45)


@in_child
@pytest.mark.parametrize("shape", ["field", "list"])
def test_a_larger_stack_holds_more(shape):
    plan = self_nested(shape)
    small = bounds_on(32 * KiB, plan, shape, ["execute", "execute_json"])
    larger = bounds_on(64 * KiB, plan, shape, ["execute", "execute_json"])
    for name in small:
        assert larger[name][0] > small[name][0]


# On a default stack the same plans answer at depths a 32 KiB stack does not hold: the bound
# follows the thread's stack, not a level count.
@in_child
@pytest.mark.parametrize("shape", ["field", "list"])
@pytest.mark.parametrize("plans", sorted(PLANS))
def test_a_default_stack_answers_deeper(plans, shape):
    plan = PLANS[plans](shape)
    text = texts(shape)
    depth = 150 if shape == "field" else 95
    docs = payloads(shape, depth)

    def calls():
        return {
            "execute": plan.execute(docs[depth]),
            "execute_json": plan.execute_json(text(depth)),
            "explain": plan.explain(docs[depth]),
            "explain_json": plan.explain_json(text(depth)),
            "dump_json": plan.dump_json(docs[min(depth, DUMP_CAP[shape])]),
            "explain_dump": plan.explain_dump(docs[min(depth, DUMP_CAP[shape])]),
        }

    got = on_a_stack(0, calls)
    assert got["execute"] is not None
    assert got["execute"] == got["execute_json"] == plan.execute(json.loads(text(depth)))
    assert got["explain"] is None and got["explain_json"] is None
    assert got["dump_json"] is not None
    assert got["dump_json"] == plan.dump_json(docs[min(depth, DUMP_CAP[shape])])
    assert got["explain_dump"] is None


@in_child
@pytest.mark.parametrize("stack", [32 * KiB, 64 * KiB, 0])
def test_check_of_a_long_chain_raises_instead_of_overflowing(stack):
    plan = chain("field", levels=1000 if stack == 0 else 400)

    def check():
        try:
            return plan.check()
        except RecursionError as e:
            return e

    got = on_a_stack(stack, check)
    if stack == 0:
        assert got == []
    else:
        assert isinstance(got, RecursionError)
        assert "while checking a nested plan" in str(got)


# A decline for want of stack, at every kind of level it can stop, gives back what the levels
# above it made: the frames and slots read so far, the partial results, the explanation's path.
@pytest.mark.skipif(not COUNTS_BLOCKS, reason="needs the interpreter's block count")
@in_child
@pytest.mark.parametrize("name", sorted(ENTRIES))
@pytest.mark.parametrize("shape", ["field", "list"])
def test_declines_for_want_of_stack_keep_nothing(shape, name):
    plan = self_nested(shape)
    doc, text = payloads(shape, TOP)[TOP], texts(shape)(TOP)
    call, accepted = ENTRIES[name]

    def run():
        assert not accepted(call(plan, doc, text))

    on_a_stack(32 * KiB, lambda: assert_no_leak(run, calls=50))


# A callback (here a pattern's search) may call an entry again, and that call again, each call a
# new level of C stack below the last, with no nested value between them: past what the thread's
# stack holds, the innermost call declines and the outer ones go on with their answers.
@in_child
@pytest.mark.parametrize("name", ["execute", "execute_json", "explain", "explain_json"])
@pytest.mark.parametrize("stack", [32 * KiB, 64 * KiB])
def test_entries_called_again_from_callbacks_decline_past_the_stack(stack, name):
    call, accepted = ENTRIES[name]
    answers = []

    class Pattern:
        def search(self, text):
            if len(answers) < 300:
                answers.append(None)
                at = len(answers) - 1
                answers[at] = call(plan, doc, text_doc)
            return True

    plan = add(add(de.FieldPlan(), "s", T.STR, pattern=Pattern()), "x", T.INT)
    doc = {"s": "a", "x": 1}
    text_doc = json.dumps(doc)

    assert accepted(on_a_stack(stack, lambda: call(plan, doc, text_doc)))
    # Each call made one more until one declined, which made none.
    assert 0 < len(answers) < 300
    assert all(accepted(r) for r in answers[:-1])
    assert not accepted(answers[-1])
    if name.startswith("explain"):
        assert_declined_for_stack(answers[-1], {"TOO_DEEP"})
