"""FieldPlan under pressure: references in every outcome, re-entrant callbacks, deep recursion.

Anything that could crash runs in a child process.
"""

import datetime
import decimal
import gc
import os
import textwrap
import threading

import pytest
from field_plans import C, F, Role, T, add, every_code_plan, one_field
from helpers import assert_no_leak, assert_runs_clean, in_child
from velmora import _dataengine as de

D = decimal.Decimal


class RaisingMeta(type):
    def __instancecheck__(cls, obj):
        raise LookupError("no")


class Unjudgeable(metaclass=RaisingMeta):
    pass


class RaisingPattern:
    def search(self, text):
        raise ValueError("bad pattern")


GOOD = {
    "name": "ada",
    "age": "36",
    "ratio": "0.5",
    "ok": True,
    "born": "2024-01-05",
    "at": "2024-01-05T10:00:00",
    "id": "12345678-1234-5678-1234-567812345678",
    "price": "12.50",
    "blob": bytearray(b"ab"),
    "wait": 1.5,
    "level": "low",
    "role": "ADMIN",
    "nums": ["1", 2.0],
    "tags": ["a", "b", "a"],
    "pair": ("1", 2),
    "map": {"a": "1"},
    "home": {"city": "X", "zip": "1", "extra": 0},
    "homes": ({"city": "Y"},),
    "null": None,
    "unknown": object(),
}


def variant(**changes):
    payload = dict(GOOD)
    payload.update(changes)
    return payload


DECLINE_PAYLOADS = [
    ("not a dict", [1]),
    ("missing required nested key", variant(home={"zip": 1})),
    ("parse failure cleared", variant(age="x")),
    ("date parse failure", variant(born="2024-02-30")),
    ("non-finite decimal", variant(price="NaN")),
    ("too many places", variant(price="1.234")),
    ("pattern mismatch", variant(name="Ada")),
    ("last list item", variant(nums=[1, 2, "x"])),
    ("nested item in list", variant(homes=[{"city": "Y"}, {"zip": 1}])),
    ("dict item", variant(map={"a": 1, "b": "x"})),
    ("non-str dict key", variant(map={1: 1})),
    ("unhashable choice", variant(level=["low"])),
    ("duration overflow", variant(wait=10**20)),
    ("uuid not canonical", variant(id="{1234}")),
    ("None without ALLOW_NULL", variant(ratio=None)),
]


def test_accept_path_keeps_no_reference():
    plan = every_code_plan()
    assert plan.execute(GOOD) is not None
    assert_no_leak(lambda: plan.execute(GOOD))


@pytest.mark.parametrize("label, payload", DECLINE_PAYLOADS, ids=[c[0] for c in DECLINE_PAYLOADS])
def test_decline_paths_keep_no_reference(label, payload):
    plan = every_code_plan()
    assert plan.execute(payload) is None
    assert_no_leak(lambda: plan.execute(payload))


def test_set_of_unhashable_items_keeps_no_reference():
    plan = one_field(T.PASSTHROUGH, C.SET)
    payload = {"f": [[1], [2]]}
    assert plan.execute(payload) is None
    assert_no_leak(lambda: plan.execute(payload))


def test_pattern_that_raises_keeps_no_reference():
    plan = one_field(T.STR, pattern=RaisingPattern())
    assert plan.execute({"f": "a"}) is None
    assert_no_leak(lambda: plan.execute({"f": "a"}))


def raises(plan, payload, exc):
    def run():
        try:
            plan.execute(payload)
        except exc:
            return
        raise AssertionError("expected an exception")

    return run


ERROR_PLANS = [
    ("bound comparison", lambda: one_field(T.INT, min_value="a"), {"f": 1}, TypeError),
    (
        "decimal NaN bound",
        lambda: one_field(T.DECIMAL, max_value=D(1)),
        {"f": D("NaN")},
        decimal.InvalidOperation,
    ),
    (
        "enum instance check",
        lambda: one_field(T.ENUM, enum_cls=Unjudgeable, enum_by_value={}, enum_by_name={}),
        {"f": "x"},
        LookupError,
    ),
    ("unhashable name", lambda: one_field(T.INT, name=[]), {}, TypeError),
    (
        "error deep in a list of nested",
        lambda: one_field(T.NESTED, C.LIST, nested_plan=one_field(T.INT, min_value="a")),
        {"f": [{"f": 1}, {"f": 2}]},
        TypeError,
    ),
]


@pytest.mark.parametrize("label, make, payload, exc", ERROR_PLANS, ids=[c[0] for c in ERROR_PLANS])
def test_error_paths_keep_no_reference(label, make, payload, exc):
    plan = make()
    run = raises(plan, payload, exc)
    run()
    assert_no_leak(run)


def test_values_from_the_plan_keep_their_counts():
    import sys

    default = ["d"]
    plan = one_field(T.STR, flags=F.HAS_DEFAULT, default_value=default)
    before = sys.getrefcount(default)
    results = [plan.execute({}) for _ in range(100)]
    assert sys.getrefcount(default) == before + 100
    del results
    assert sys.getrefcount(default) == before


# Re-entrancy: each case in its own interpreter ------------------------------------------------

CHILD_IMPORTS = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from field_plans import F, T, add
from velmora import _dataengine as de
"""


class Callback:
    """A pattern whose search runs `action` and then matches."""

    def __init__(self, action):
        self.action = action

    def search(self, text):
        self.action()
        return True


@in_child
def test_add_on_the_running_plan_is_refused():
    outcomes = []
    plan = de.FieldPlan()

    def grow():
        try:
            add(plan, "late", T.STR)
            outcomes.append("added")
        except RuntimeError as e:
            outcomes.append(str(e))

    add(plan, "s", T.STR, pattern=Callback(grow))
    add(plan, "n", T.INT)
    assert plan.execute({"s": "a", "n": 1}) == {"s": "a", "n": 1}
    assert outcomes == ["FieldPlan.add() called while the plan is executing"], outcomes
    assert len(plan) == 2
    # The guard is released once execute returns, also after a decline or an error.
    assert plan.execute({"s": "a", "n": "x"}) is None
    add(plan, "after", T.STR)
    assert len(plan) == 3


@in_child
def test_refused_add_that_propagates_out_of_search_declines():
    plan = de.FieldPlan()
    add(plan, "s", T.STR, pattern=Callback(lambda: add(plan, "late", T.STR)))
    assert plan.execute({"s": "a"}) is None
    assert len(plan) == 1


@in_child
def test_add_on_a_nested_plan_during_the_outer_execute_is_refused():
    outcomes = []
    inner = add(de.FieldPlan(), "x", T.INT)
    other = de.FieldPlan()

    def grow():
        for target in (inner, other):
            try:
                add(target, "late", T.STR)
                outcomes.append("added")
            except RuntimeError:
                outcomes.append("refused")

    outer = de.FieldPlan()
    add(outer, "s", T.STR, pattern=Callback(grow))  # runs before the nested field
    add(outer, "n", T.NESTED, nested_plan=inner)
    add(inner, "t", T.STR, pattern=Callback(grow))  # runs inside the nested walk
    assert outer.execute({"s": "a", "n": {"x": 1, "t": "b"}}) == {"s": "a", "n": {"x": 1, "t": "b"}}
    assert outcomes == ["refused", "added", "refused", "added"], outcomes
    assert len(inner) == 2 and len(other) == 2
    # Once the outer plan is gone, the nested plan is free to grow again.
    del outer
    add(inner, "free", T.STR)
    assert len(inner) == 3


@in_child
def test_add_on_a_plan_nested_further_down_is_refused():
    leaf = add(de.FieldPlan(), "x", T.INT)
    mid = add(de.FieldPlan(), "leaf", T.NESTED, nested_plan=leaf)
    outcomes = []

    def grow():
        try:
            add(leaf, "late", T.STR)
            outcomes.append("added")
        except RuntimeError:
            outcomes.append("refused")

    top = add(de.FieldPlan(), "s", T.STR, pattern=Callback(grow))
    add(top, "mid", T.NESTED, nested_plan=mid)
    assert top.execute({"s": "a"}) == {"s": "a"}
    # leaf is used by mid only, but mid by top, which is running.
    assert outcomes == ["refused"], outcomes
    assert mid.execute({"leaf": {"x": 1}}) == {"leaf": {"x": 1}}


@in_child
def test_payload_mutated_from_a_pattern():
    payload = {}

    def wreck():
        payload.clear()
        for i in range(1000):  # grows the table past several resizes
            payload[f"k{i}"] = [i]

    plan = de.FieldPlan()
    add(plan, "a", T.STR, pattern=Callback(wreck))
    add(plan, "b", T.INT, C.LIST)
    add(plan, "c", T.STR, flags=F.ALLOW_NULL)
    payload.update(a="x" * 3, b=[1, 2], c="kept?")
    result = plan.execute(payload)
    # 'b' and 'c' are looked up after the change: absent and allowed to be.
    assert result == {"a": "xxx", "c": None}, result


@in_child
def test_list_container_shrunk_by_a_key_comparison():
    class Clash:
        # Same hash as the nested field's name: looking the name up compares with it, once or,
        # as the probe sequence may pass the same slot again, more than once. It acts once.
        armed = False

        def __init__(self, victim, change):
            self.victim, self.change = victim, change

        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            if Clash.armed:
                Clash.armed = False
                self.change(self.victim)
            return False

    inner = add(de.FieldPlan(), "x", T.INT)
    plan = add(de.FieldPlan(), "items", T.NESTED, C.LIST, nested_plan=inner)
    for change in (lambda v: v.clear(), lambda v: v.extend([{"x": 9}] * 100), lambda v: v.pop()):
        Clash.armed = False
        items = [{}, {"x": 2}, {"x": 3}]
        items[0][Clash(items, change)] = 1  # probed before "x", so compared on lookup
        items[0]["x"] = 1
        Clash.armed = True
        assert plan.execute({"items": items}) is None


@in_child
def test_list_container_items_freed_by_a_callback():
    class Swap:
        armed = False

        def __init__(self, victim):
            self.victim = victim

        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            if Swap.armed:
                Swap.armed = False
                self.victim[:] = [{"x": 1}, {"x": 1}]  # same size, the old items freed
                gc.collect()
            return False

    inner = add(de.FieldPlan(), "x", T.INT)
    plan = add(de.FieldPlan(), "items", T.NESTED, C.LIST, nested_plan=inner)
    items = [{}, {"x": 2}]
    items[0][Swap(items)] = 0  # probed before "x", so compared on lookup
    items[0]["x"] = "5"
    Swap.armed = True
    result = plan.execute({"items": items})
    # The first item was read from the dict held during its own validation.
    assert result == {"items": [{"x": 5}, {"x": 1}]}, result


@in_child
def test_dict_container_mutated_by_a_key_hash():
    class Hashy:
        def __init__(self, victim, action):
            self.victim, self.action = victim, action

        def __hash__(self):
            self.action(self.victim)
            return 1

        def __eq__(self, other):
            return self is other

    resized = (lambda v: v.clear(), lambda v: v.update({f"k{i}": {} for i in range(50)}))
    same_size = (lambda v: (v.popitem(), v.__setitem__("new", {})),)
    for action in resized + same_size:
        m = {}
        # Hashing the nested field's name is where Python code runs: make the name hash-active.
        evil_inner = de.FieldPlan()
        add(evil_inner, Hashy(m, action), T.INT)
        evil = add(de.FieldPlan(), "m", T.NESTED, C.DICT, nested_plan=evil_inner)
        m.update(a={}, b={}, c={})
        out = evil.execute({"m": m})
        if action in resized:
            assert out is None, out
        else:
            # Still walked within bounds; which keys it saw is up to the dict's layout.
            assert out is None or set(out["m"]) <= {"a", "b", "c", "new"}, out


@in_child
def test_tuple_container_items_survive_a_payload_wipe():
    payload = {}

    def wipe():
        payload.clear()
        gc.collect()

    inner = add(de.FieldPlan(), "s", T.STR, pattern=Callback(wipe))
    plan = add(de.FieldPlan(), "t", T.NESTED, C.TUPLE, nested_plan=inner)
    payload["t"] = ({"s": "a" * 5}, {"s": "b" * 5})
    assert plan.execute(payload) == {"t": ({"s": "aaaaa"}, {"s": "bbbbb"})}


@in_child
def test_enum_instance_check_wipes_the_payload():

    payload = {}

    class Meta(type):
        def __instancecheck__(cls, obj):
            payload.clear()
            gc.collect()
            return False

    class Fake(metaclass=Meta):
        pass

    plan = add(
        de.FieldPlan(),
        "r",
        T.ENUM,
        enum_cls=Fake,
        enum_by_value={"admin-" + "x" * 20: Role.ADMIN},
        enum_by_name={},
    )
    add(plan, "after", T.INT, flags=F.ALLOW_NULL)
    payload["r"] = "".join(["admin-", "x" * 20])  # a fresh string owned by the payload only
    payload["after"] = 5
    assert plan.execute(payload) == {"r": Role.ADMIN, "after": None}


@in_child
def test_enum_instance_check_mutating_the_plans_maps():
    by_value = {"admin": Role.ADMIN}

    class Meta(type):
        def __instancecheck__(cls, obj):
            by_value.clear()
            by_value.update({i: i for i in range(100)})
            return False

    class Fake(metaclass=Meta):
        pass

    plan = add(de.FieldPlan(), "r", T.ENUM, enum_cls=Fake, enum_by_value=by_value, enum_by_name={})
    assert plan.execute({"r": "admin"}) is None


@in_child
def test_gc_walk_from_a_callback_finds_no_empty_slot():
    def walk():
        # Touch every list the collector knows, as a debugger or profiler might.
        for obj in gc.get_objects():
            if type(obj) is list:
                for item in obj:
                    repr(type(item))

    inner = add(de.FieldPlan(), "s", T.STR, pattern=Callback(walk))
    plan = de.FieldPlan()
    add(plan, "l", T.NESTED, C.LIST, nested_plan=inner)
    add(plan, "s", T.NESTED, C.SET, nested_plan=inner)
    add(plan, "t", T.NESTED, C.TUPLE, nested_plan=inner)
    items = [{"s": "a"}, {"s": "b"}, {"s": "c"}]
    result = plan.execute({"l": items, "t": tuple(items)})
    assert result == {"l": items, "t": tuple(items)}


@in_child
def test_gc_walk_never_meets_the_list_being_built():
    met = []

    def vandal():
        for obj in gc.get_objects():
            # Iterating a list whose slots are not filled yet would crash here.
            if (
                type(obj) is list
                and obj is not items
                and any(
                    type(x) is dict and "s" in x and all(x is not y for y in items) for x in obj
                )
            ):
                met.append(list(obj))
                obj.clear()

    inner = add(de.FieldPlan(), "s", T.STR, pattern=Callback(vandal))
    plan = add(de.FieldPlan(), "l", T.NESTED, C.LIST, nested_plan=inner)
    items = [{"s": "a"}, {"s": "b"}, {"s": "c"}]
    assert plan.execute({"l": items}) == {"l": [{"s": "a"}, {"s": "b"}, {"s": "c"}]}
    assert items == [{"s": "a"}, {"s": "b"}, {"s": "c"}]
    assert met == [], met


@in_child
def test_self_nested_plan_and_self_containing_payload():
    node = de.FieldPlan()
    add(node, "v", T.INT)
    add(node, "next", T.NESTED, nested_plan=node)
    add(node, "kids", T.NESTED, C.LIST, nested_plan=node)
    add(node, "map", T.NESTED, C.DICT, nested_plan=node)
    for key in ("next", "kids", "map"):
        payload = {"v": 1}
        payload[key] = {"next": payload, "kids": [payload], "map": {"self": payload}}[key]
        # The interpreter's recursion budget runs out first, or the thread's stack does (3.13's
        # budget is larger than what the main thread's stack holds at a list item's depth), and
        # then the call declines for want of stack: never a crash, never a result.
        try:
            got = node.execute(payload)
        except RecursionError:
            pass
        else:
            assert got is None, key
            assert node.explain(payload).reason == "TOO_DEEP", key
        # Every guard was released on the way out.
        add(node, "extra_" + key, T.STR)
    # A deep but finite payload is still validated.
    deep = {"v": 0}
    for i in range(50):
        deep = {"v": i, "next": deep}
    assert node.execute(deep)["v"] == 49


@in_child
def test_recursion_error_in_a_thread():

    node = de.FieldPlan()
    add(node, "next", T.NESTED, nested_plan=node)
    payload = {}
    payload["next"] = payload
    seen = []

    def work():
        try:
            node.execute(payload)
        except RecursionError:
            seen.append("RecursionError")

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert seen == ["RecursionError"], seen


def test_nesting_depth_is_bounded_by_the_c_recursion_limit():
    # Each nested level enters the interpreter's native recursion guard once, which counts against
    # its C recursion limit (a build constant), never against sys.setrecursionlimit(): called from
    # Python code that reached it through no native call, 3.12 passes two levels fewer than that
    # limit and 3.13 one fewer. So this one runs in a fresh interpreter of its own, as a script:
    # below a test runner, the frames it called through have used some of that limit already.
    proc = assert_runs_clean(
        CHILD_IMPORTS
        + textwrap.dedent("""
    import threading

    try:
        from _testcapi import Py_C_RECURSION_LIMIT as C_LIMIT
    except (ImportError, AttributeError):
        try:
            from test.support import C_RECURSION_LIMIT as C_LIMIT
        except ImportError:
            print("the interpreter does not tell its C recursion limit")
            sys.exit(0)
    expected = C_LIMIT - (2 if sys.version_info < (3, 13) else 1)

    node = de.FieldPlan()
    add(node, "next", T.NESTED, flags=F.ALLOW_NULL, nested_plan=node)

    def chain(depth):
        payload = {"next": None}
        for _ in range(depth):
            payload = {"next": payload}
        return payload

    def passes(depth):
        try:
            node.execute(chain(depth))
        except RecursionError:
            return False
        return True

    def deepest():
        lo, hi = 0, 4 * C_LIMIT
        while lo < hi:
            mid = (lo + hi + 1) // 2
            lo, hi = (mid, hi) if passes(mid) else (lo, mid - 1)
        return lo

    for limit in (50, 1000, 1_000_000):
        sys.setrecursionlimit(limit)
        assert deepest() == expected, (limit, deepest(), C_LIMIT)
        assert passes(expected) and not passes(expected + 1)
    sys.setrecursionlimit(1000)

    # Python frames above the call use none of it; each native call on the way uses some.
    def down(frames):
        return deepest() if frames == 0 else down(frames - 1)
    assert down(500) == expected
    def down_through_map(levels):
        return deepest() if levels == 0 else list(map(down_through_map, [levels - 1]))[0]
    assert down_through_map(10) < expected

    # A thread with the default stack reaches the same depth.
    seen = []
    worker = threading.Thread(target=lambda: seen.append(deepest()))
    worker.start()
    worker.join()
    assert seen == [expected], seen
    """)
    )
    if "does not tell" in proc.stdout:
        pytest.skip(proc.stdout.strip())


@in_child
def test_name_hash_that_wipes_the_payload():
    payload = {}

    class Name:
        def __hash__(self):
            payload.clear()
            gc.collect()
            return hash("a")

        def __eq__(self, other):
            return other == "a"

    plan = add(de.FieldPlan(), Name(), T.STR, flags=F.ALLOW_NULL)
    add(plan, "b", T.INT, C.LIST, flags=F.ALLOW_NULL)
    payload.update(a="x", b=[1])
    result = plan.execute(payload)
    assert list(result.values()) == [None, None], result


@in_child
def test_result_dict_reached_and_mutated_through_gc():
    marker = "".join(["@mark", "er"])  # no global has this name

    def meddle():
        for obj in gc.get_objects():
            if type(obj) is dict and marker in obj and "later" not in obj:
                obj.clear()
                obj.update({i: i for i in range(100)})

    inner = add(de.FieldPlan(), "s", T.STR, pattern=Callback(meddle))
    plan = de.FieldPlan()
    add(plan, marker, T.INT, C.LIST)  # a list value makes the result dict tracked
    add(plan, "n", T.NESTED, nested_plan=inner)
    add(plan, "later", T.INT)
    result = plan.execute({marker: [1], "n": {"s": "a"}, "later": 2})
    assert isinstance(result, dict)


@pytest.mark.quiet
@in_child
def test_dates_and_decimals_unaffected_by_concurrent_threads():

    plan = de.FieldPlan()
    add(plan, "d", T.DATE)
    add(plan, "p", T.DECIMAL, max_digits=5, decimal_places=2)
    add(plan, "l", T.INT, C.LIST)
    errors = []

    def work():
        for _ in range(2000):
            r = plan.execute({"d": "2024-01-05", "p": "1.25", "l": ["1", 2]})
            if r != {"d": datetime.date(2024, 1, 5), "p": decimal.Decimal("1.25"), "l": [1, 2]}:
                errors.append(r)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:3]
