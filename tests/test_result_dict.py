"""A validated payload's dict is the dict that setting its entries one by one makes.

Where every name of a plan is a distinct exact str, the result dict is made at once from the
values gathered in plan order, its table written as insertion would leave it. These tests hold
that dict against one built by insertion in plan order (the reference model's): equal, in the
same key order, of the same size, tracked by the collector alike, found by equal keys that are
other objects, and behaving alike under every later change. Plans of 0 to 40 fields are tried
with every subset of their fields absent (sampled for the larger ones), for execute and
execute_json.
"""

import gc
import itertools
import json
import os
import pickle
import random
import subprocess
import sys
import textwrap

import model
import pytest
from field_plans import NO_CONSTRAINTS
from helpers import in_child
from velmora import _dataengine as de

T, K, F = de.TypeCode, de.ContainerKind, de.FieldFlags

# An untracked tuple: a default that the collector need not follow.
ATOMIC_TUPLE = tuple([1, 2])
gc.collect()
assert not gc.is_tracked(ATOMIC_TUPLE)

# Field kinds, used in turn: (code, container, flags, extra arguments, a present value). The
# absent ones are left out, None or their default (tracked or not); the present values are
# tracked or not by kind.
KINDS = [
    (T.INT, K.NONE, 0, {}, "7"),
    (T.STR, K.NONE, F.ALLOW_NULL, {}, "text"),
    (T.INT, K.NONE, F.HAS_DEFAULT, {"default_value": ATOMIC_TUPLE}, 3),
    (T.NESTED, K.NONE, 0, {"nested": True}, {"x": "1", "other": 2}),
    (T.INT, K.LIST, 0, {}, [1, "2"]),
    (T.STR, K.NONE, F.HAS_DEFAULT, {"default_value": []}, "s"),
    (T.FLOAT, K.NONE, 0, {}, 2),
    (T.INT, K.TUPLE, F.ALLOW_NULL, {}, [4, 5]),
]


def fresh_copy(s):
    """An equal str that is another object (and not interned)."""
    return (s + ".")[:-1]


def field_name(i):
    return fresh_copy(f"field_{i}")


def build(n):
    """A plan of n fields and its reference model, names and kinds in turn."""
    plan, reference = de.FieldPlan(), model.FieldPlanModel()
    inner, inner_reference = de.FieldPlan(), model.FieldPlanModel()
    for p in (inner, inner_reference):
        p.add("x", T.INT, K.NONE, 0, **NO_CONSTRAINTS)
    for i in range(n):
        code, container, flags, extra, _ = KINDS[i % len(KINDS)]
        extra = dict(extra)
        nested = extra.pop("nested", False)
        args = {**NO_CONSTRAINTS, **extra}
        name = field_name(i)
        plan.add(name, code, container, flags, **{**args, "nested_plan": inner if nested else None})
        reference.add(
            name,
            code,
            container,
            flags,
            **{**args, "nested_plan": inner_reference if nested else None},
        )
    return plan, reference


def payload_without(n, absent):
    """A payload of every field of an n-field plan but the absent ones, in plan order, under
    keys that are other str objects than the plan's names."""
    return {fresh_copy(f"field_{i}"): KINDS[i % len(KINDS)][4] for i in range(n) if i not in absent}


def subsets(n):
    if n <= 9:
        return [set(c) for r in range(n + 1) for c in itertools.combinations(range(n), r)]
    rng = random.Random(n)
    picked = [set(), set(range(n)), set(range(0, n, 2)), set(range(n // 2)), {n - 1}]
    picked += [{i for i in range(n) if rng.random() < p} for p in (0.1, 0.3, 0.5, 0.7, 0.9) * 8]
    return picked


@pytest.fixture
def no_collection():
    """The collector untracks dicts of atomic values when it runs: not during a comparison."""
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


def assert_like_insertion(got, want):
    assert type(got) is dict
    assert got == want
    assert list(got) == list(want)
    assert sys.getsizeof(got) == sys.getsizeof(want)
    assert gc.is_tracked(got) == gc.is_tracked(want)
    for key, value in want.items():
        other = fresh_copy(key)
        assert other in got and got[other] == value and got.get(other) == value
    assert fresh_copy("field_absent") not in got


def assert_changes_alike(got, want):
    """The same changes to both, compared after each: growth past the made table, deletions
    (which leave dummies), re-insertion, pops and copies."""

    def both(change):
        change(got)
        change(want)
        assert list(got.items()) == list(want.items())
        assert sys.getsizeof(got) == sys.getsizeof(want)

    keys = list(want)
    for j in range(12):
        both(lambda d, j=j: d.__setitem__(f"extra_{j}", j))
    if keys:
        both(lambda d: d.__delitem__(keys[0]))
        both(lambda d: d.__setitem__(keys[0], "back"))
        both(lambda d: d.pop(keys[-1]))
        both(lambda d: d.setdefault(keys[len(keys) // 2], "kept"))
    both(lambda d: d.update({"extra_3": "again", "last": None}))
    assert sys.getsizeof(got.copy()) == sys.getsizeof(want.copy())
    assert got.copy() == want.copy() and list(got.copy()) == list(want.copy())
    assert pickle.loads(pickle.dumps(got)) == want
    assert (lambda **kw: kw)(**got) == want
    both(lambda d: d.clear())


@pytest.mark.parametrize("n", [0, 1, 5, 6, 8, 9, 10, 11, 13, 16, 17, 21, 22, 40])
def test_the_result_is_the_dict_insertion_makes(n, no_collection):
    plan, reference = build(n)
    for k, absent in enumerate(subsets(n)):
        payload = payload_without(n, absent)
        want = reference.execute(payload)
        for got in (plan.execute(payload), plan.execute_json(json.dumps(payload))):
            assert_like_insertion(got, want)
            if k % 41 == 0:
                assert_changes_alike(got, reference.execute(payload))


@pytest.mark.parametrize(
    "names",
    [
        pytest.param(["a", "b", "a"], id="a name twice"),
        pytest.param(["a", 1, "b"], id="an int name"),
        pytest.param(["a", type("S", (str,), {})("b")], id="a str subclass name"),
    ],
)
def test_plans_of_other_names_keep_their_results(names, no_collection):
    """Names that are not distinct exact str are set one by one, with the same results."""
    plan, reference = de.FieldPlan(), model.FieldPlanModel()
    for i, name in enumerate(names):
        for p in (plan, reference):
            p.add(name, T.INT, K.NONE, F.ALLOW_NULL if i else 0, **NO_CONSTRAINTS)
    for payload in ({"a": "1", "b": 2, 1: 3}, {"b": 2}, {}):
        got, want = plan.execute(payload), reference.execute(payload)
        assert got == want and list(got) == list(want)


def test_a_nested_result_is_made_the_same_way(no_collection):
    plan, reference = build(12)
    outer, outer_reference = de.FieldPlan(), model.FieldPlanModel()
    outer.add("inner", T.NESTED, K.LIST, 0, **{**NO_CONSTRAINTS, "nested_plan": plan})
    outer_reference.add(
        "inner", T.NESTED, K.LIST, 0, **{**NO_CONSTRAINTS, "nested_plan": reference}
    )
    payload = {"inner": [payload_without(12, set()), payload_without(12, {0, 3, 4})]}
    want = outer_reference.execute(payload)
    for got in (outer.execute(payload), outer.execute_json(json.dumps(payload))):
        assert_like_insertion(got, want)
        for item, item_want in zip(got["inner"], want["inner"]):
            assert_like_insertion(item, item_want)


def test_a_plan_changed_between_calls_makes_results_of_its_new_names():
    plan = de.FieldPlan()
    plan.add("a", T.INT, K.NONE, 0, **NO_CONSTRAINTS)
    assert plan.execute({"a": 1, "b": 2}) == {"a": 1}
    plan.add("b", T.INT, K.NONE, 0, **NO_CONSTRAINTS)
    assert list(plan.execute({"b": 2, "a": 1})) == ["a", "b"]
    plan.add("a", T.INT, K.NONE, 0, **NO_CONSTRAINTS)  # now a name twice
    assert list(plan.execute({"b": 2, "a": 3})) == ["a", "b"]


MEMORY_CHECK = """
    import gc
    from velmora import _dataengine as de
    from field_plans import NO_CONSTRAINTS

    for n in range(0, 45):
        plan = de.FieldPlan()
        for i in range(n):
            plan.add(f"f{i}", de.TypeCode.INT, 0, 0, **NO_CONSTRAINTS)
        for absent in (set(), set(range(0, n, 3))):
            payload = {f"f{i}": i for i in range(n) if i not in absent}
            for _ in range(3):
                r = plan.execute(payload)
                r["grown"] = 1  # frees the made table for a larger one
                r = plan.execute_json(str(payload).replace("'", '"'))
                del r
    gc.collect()
"""


def test_the_made_tables_are_freed_by_the_allocator_that_made_them():
    """The interpreter's debug allocator tells each domain's blocks apart and stops the
    process at a block freed by another domain than the one that allocated it."""
    env = {**os.environ, "PYTHONMALLOC": "debug"}
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MEMORY_CHECK)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=os.path.dirname(__file__),
    )
    assert proc.returncode == 0, proc.stderr[-3000:]


class Record:
    pass


class Key(str):
    pass


def with_holes(payload):
    """The same items after deletions: the payload's table keeps the deleted entries' places."""
    d = {"gone_a": 0, **payload, "gone_b": 0}
    for k in list(d)[::3]:
        if k not in payload:
            continue
        d["moved"] = d.pop(k)  # re-inserted later: now out of plan order
        d[k] = d.pop("moved")
    del d["gone_a"], d["gone_b"]
    return d


def instance_dict(payload):
    """An instance's attributes as a dict: a table of keys shared by the class's instances."""
    r = Record()
    for k, v in payload.items():
        setattr(r, k, v)
    return vars(r)


@pytest.mark.parametrize(
    "form",
    [
        pytest.param(lambda p: p, id="in plan order"),
        pytest.param(lambda p: dict(reversed(list(p.items()))), id="reversed"),
        pytest.param(with_holes, id="with deleted entries"),
        pytest.param(instance_dict, id="an instance's dict"),
        pytest.param(lambda p: {**p, 1: "one"}, id="a key not a str"),
        pytest.param(lambda p: {Key(k): v for k, v in p.items()}, id="keys of a str subclass"),
        pytest.param(lambda p: {"x" + k: 0 for k in p} | p, id="unknown keys first"),
    ],
)
@pytest.mark.parametrize("n", [1, 9, 17])
def test_every_form_of_payload_is_read_as_a_lookup_reads_it(form, n, no_collection):
    plan, reference = build(n)
    for absent in subsets(n)[:: max(1, len(subsets(n)) // 20)]:
        payload = form(payload_without(n, absent))
        assert_like_insertion(plan.execute(payload), reference.execute(payload))


class Changing:
    """A pattern whose search changes the payload it is validating, then matches."""

    def __init__(self, change):
        self.change = change

    def search(self, text):
        self.change()
        return True


@pytest.mark.parametrize(
    "change, want",
    [
        # A key that is not a str turns the payload's table into a general one.
        pytest.param(lambda p: p.__setitem__(1, "one"), {"a": "x", "b": 2, "c": "z"}, id="general"),
        pytest.param(lambda p: p.pop("b"), {"a": "x", "c": "z"}, id="a later key deleted"),
        pytest.param(
            lambda p: (p.pop("b"), p.__setitem__("b", 5)), {"a": "x", "b": 5, "c": "z"}, id="moved"
        ),
        pytest.param(
            lambda p: p.update({f"k{i}": i for i in range(100)}),
            {"a": "x", "b": 2, "c": "z"},
            id="grown",
        ),
    ],
)
@in_child
def test_a_payload_changed_during_the_walk_is_read_as_it_is_then(change, want):
    payload = {"a": "x", "b": "2", "c": "z"}
    plan = de.FieldPlan()
    plan.add(
        "a", T.STR, K.NONE, 0, **{**NO_CONSTRAINTS, "pattern": Changing(lambda: change(payload))}
    )
    plan.add("b", T.INT, K.NONE, 0, **NO_CONSTRAINTS)
    plan.add("c", T.STR, K.NONE, 0, **NO_CONSTRAINTS)
    got = plan.execute(payload)
    assert got == want and list(got) == list(want)


# A DICT field's dict is made the same way from the payload's keys and converted items.


def dict_field(code=T.INT, nested=(None, None)):
    """A plan of one DICT field and its model; `nested` the item plans, native and model."""
    plan, reference = de.FieldPlan(), model.FieldPlanModel()
    for p, inner in zip((plan, reference), nested):
        p.add("d", code, K.DICT, 0, **{**NO_CONSTRAINTS, "nested_plan": inner})
    return plan, reference


@pytest.mark.parametrize("n", [0, 1, 5, 6, 8, 9, 11, 22, 43, 200])
def test_a_dict_fields_dict_is_the_dict_insertion_makes(n, no_collection):
    plan, reference = dict_field()
    members = {fresh_copy(f"m{i}"): str(i) if i % 2 else i for i in range(n)}
    for d in (members, with_holes(members) if n else members, dict(reversed(members.items()))):
        payload = {"d": d}
        got, want = plan.execute(payload), reference.execute(payload)
        assert_like_insertion(got, want)
        assert_like_insertion(got["d"], want["d"])
        assert_changes_alike(got["d"], reference.execute(payload)["d"])
        assert plan.execute_json(json.dumps(payload)) == want


def test_a_dict_field_of_nested_objects_tracks_like_insertion(no_collection):
    inner = [de.FieldPlan(), model.FieldPlanModel()]
    for p in inner:
        p.add("x", T.INT, K.NONE, F.ALLOW_NULL, **NO_CONSTRAINTS)
    plan, reference = dict_field(T.NESTED, nested=inner)
    payload = {"d": {f"k{i}": {"x": str(i), "y": 0} for i in range(12)}}
    got, want = plan.execute(payload), reference.execute(payload)
    assert_like_insertion(got["d"], want["d"])
    for k in want["d"]:
        assert_like_insertion(got["d"][k], want["d"][k])


@pytest.mark.parametrize("at", [0, 4, 9])
def test_a_dict_field_declines_at_the_first_member_it_cannot_take(at):
    plan, _ = dict_field()
    members = {f"m{i}": i for i in range(10)}
    bad_item = dict(members)
    bad_item[f"m{at}"] = "x"
    bad_key = dict(list(members.items())[:at] + [(1, 1)] + list(members.items())[at:])
    for d in (bad_item, bad_key):
        assert plan.execute({"d": d}) is None
        assert plan.explain({"d": d}) is not None


class Inserting:
    """A pattern whose search changes the DICT value being converted, then matches."""

    def __init__(self):
        self.change = None

    def search(self, text):
        change, self.change = self.change, None
        if change:
            change()
        return True


def refill(d, order):
    """Clears d and sets its entries again from a dict in that order, whose table d copies into
    the memory d's table has just given back."""
    entries = list(d.items())
    again = dict(entries[i] for i in order)
    d.clear()
    d.update(again)


@pytest.mark.parametrize(
    "change, declines",
    [
        pytest.param(lambda d: d.__setitem__("m3", {"s": "new"}), False, id="a value replaced"),
        pytest.param(lambda d: d.pop("m7"), True, id="a key deleted"),
        pytest.param(lambda d: (d.pop("m1"), d.__setitem__("m1", {"s": "b"})), True, id="moved"),
        pytest.param(lambda d: (d.pop("m8"), d.__setitem__("z", {"s": "c"})), True, id="swapped"),
        pytest.param(
            lambda d: d.update({f"n{i}": {"s": "d"} for i in range(50)}), True, id="grown"
        ),
        # Cleared and refilled, the dict's new table may take the old one's memory and size.
        pytest.param(lambda d: refill(d, [1, 0, *range(2, 10)]), True, id="refilled"),
    ],
)
@in_child
def test_a_dict_changed_while_a_member_converts_is_never_read_twice(change, declines):
    pattern = Inserting()
    inner = de.FieldPlan()
    inner.add("s", T.STR, K.NONE, 0, **{**NO_CONSTRAINTS, "pattern": pattern})
    plan = de.FieldPlan()
    plan.add("d", T.NESTED, K.DICT, 0, **{**NO_CONSTRAINTS, "nested_plan": inner})
    members = {f"m{i}": {"s": "a"} for i in range(10)}
    pattern.change = lambda: change(members)
    got = plan.execute({"d": members})
    # Where the dict is made whole, a change that moves entries declines; setting one by one
    # (the plain build) may go on, each key set once.
    if declines and de._fast_paths()["result_dict"]:
        assert got is None
    if got is not None:
        assert len(set(got["d"])) == len(got["d"]) and set(got["d"]) <= set(members) | {"m1"}
    if not declines:
        assert list(got["d"]) == [f"m{i}" for i in range(10)]


class Members:
    """An instance whose __dict__ keeps its keys in the class's shared table."""

    def __init__(self):
        for i in range(10):
            setattr(self, f"m{i}", {"s": "a"})


@in_child
def test_a_shared_table_dict_whose_read_key_moves_is_never_read_twice():
    # Taken out and set again, a key already read moves behind the others while the table and
    # its used entries stay as they were.
    pattern = Inserting()
    inner = de.FieldPlan()
    inner.add("s", T.STR, K.NONE, 0, **{**NO_CONSTRAINTS, "pattern": pattern})
    plan = de.FieldPlan()
    plan.add("d", T.NESTED, K.DICT, 0, **{**NO_CONSTRAINTS, "nested_plan": inner})
    members = Members().__dict__
    pattern.change = lambda: members.__setitem__("m0", members.pop("m0"))
    got = plan.execute({"d": members})
    if got is not None:
        assert len(set(got["d"])) == len(got["d"]) == 9
