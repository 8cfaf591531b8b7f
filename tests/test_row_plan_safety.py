"""Row plans stay sound whatever the Python code they call does: no leaks, no crashes."""

import gc
import itertools
import sys
import threading
import weakref
from decimal import Decimal

import pytest
from helpers import assert_no_leak, in_child
from hydration_cases import FK, OUTCOMES, T, make_plan
from velmora import _dataengine as de


def run(outcome, plan, rows):
    try:
        return outcome.run(plan, rows)
    except Exception as e:
        return type(e)


@pytest.mark.parametrize("outcome", OUTCOMES, ids=lambda o: o.name)
def test_no_leak_per_call(outcome):
    plan, rows = outcome.build()
    assert_no_leak(lambda: run(outcome, plan, rows))


@pytest.mark.parametrize("outcome", OUTCOMES, ids=lambda o: o.name)
def test_no_leak_building_and_dropping(outcome):
    assert_no_leak(lambda: run(outcome, *outcome.build()), calls=500)


def test_no_leak_mixed_batch():
    plan = make_plan(
        [
            ("i", "i", T.INT, 0),
            ("s", "s", T.STR, 0),
            ("f", "f", T.INT, FK),
            ("d", "d", T.DATETIME, 0),
            ("m", "m", T.DECIMAL, 0),
            ("u", "u", T.UUID, 0),
            ("j", "j", T.JSON, 0),
            ("n", "n", T.DATE, 0),
        ]
    )
    row = {
        "i": 1,
        "s": "s",
        "f": 2,
        "d": "2024-01-02T03:04:05",
        "m": "1.25",
        "u": "12345678-1234-5678-1234-567812345678",
        "j": '{"a": [1]}',
        "n": None,
    }
    rows = [row, dict(row, j="{bad", m=" ", u="", d=""), dict(row, n="2020-01-01")]
    assert_no_leak(lambda: plan.execute(rows), calls=500)
    declined = rows + [dict(row, u="not-a-uuid")]
    assert_no_leak(lambda: plan.execute(declined), calls=500)


def test_no_leak_in_set_model_and_add():
    plan = de.RowPlan()

    class M:
        pass

    def rebuild():
        plan.set_model(M, len, "M")

    assert_no_leak(rebuild)
    fresh = lambda: make_plan([("k", "a", 1, 0)] * 5)  # noqa: E731
    assert_no_leak(fresh, calls=500)


def _counts(objs):
    return [sys.getrefcount(o) for o in objs]


def test_references_return_to_start_when_plan_is_dropped():
    class M:
        pass

    def placeholder(value, **kw):
        return value

    class Attr(str):
        pass

    # An exact str attribute name would also be kept by the class's shared instance-dict keys.
    name, key, attr = "".join(["Mo", "del"]), "".join(["k", "1"]), Attr("a1")
    objs = [M, placeholder, name, key, attr]
    before = _counts(objs)

    plan = de.RowPlan()
    plan.set_model(M, placeholder, name)
    plan.set_model(M, placeholder, name)
    plan.add(key, attr, T.INT, FK)
    plan.add(key, attr, T.STR, 0)
    assert all(after > start for after, start in zip(_counts(objs), before))
    assert len(plan.execute([{key: 1}])) == 1  # success
    assert plan.execute([{}]) is None  # declined
    assert plan.execute([{key: "not-an-int"}, 5]) is None
    gc.collect()
    del plan
    gc.collect()
    assert _counts(objs) == before


def test_rebinding_releases_the_previous_binding():
    class Old:
        pass

    def old_placeholder(value, **kw):
        return value

    old_name = "".join(["O", "ld"])
    before = _counts([Old, old_placeholder, old_name])
    plan = make_plan(
        [("id", "id", T.INT, FK)], model=Old, placeholder=old_placeholder, name=old_name
    )
    plan.execute([{"id": 1}])
    plan.set_model(type("New", (), {}), len, "New")
    gc.collect()
    assert _counts([Old, old_placeholder, old_name]) == before


def test_raised_failures_release_the_rows_built_so_far():
    made = []

    class Flaky:
        def __new__(cls):
            if len(made) == 3:
                raise ValueError("fourth")
            obj = object.__new__(cls)
            made.append(weakref.ref(obj))
            return obj

    plan = make_plan([("id", "id", T.INT, 0)], model=Flaky)
    with pytest.raises(ValueError):
        plan.execute([{"id": i} for i in range(5)])
    assert len(made) == 3 and all(r() is None for r in made)


# --- re-entrancy, each case in a child process ------------------------------------------------

N, BIG = 4, 10**20


def reentrant_scenario(where, action, shape="dict"):
    """A batch of rows of `shape` whose Python code, at `where`, runs `action` once: the batch's
    outcome, the action's, and a plan that works as before once the call is over."""
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(repr(u.exc_value))
    seen, nested = [], []
    fired = []
    state = {}

    def hook():
        if fired:
            return
        fired.append(True)
        try:
            act()
            seen.append("ok")
        except Exception as e:
            seen.append(type(e).__name__)

    def act():
        plan, rows = state["plan"], state["rows"]
        if action == "add":
            plan.add("x", "x", T.INT, 0)
        elif action == "set_model":
            plan.set_model(Other, placeholder, "Other")
        elif action == "execute":
            nested.append(execute(fresh_rows()))
        elif action == "shrink":
            rows.pop()
        elif action == "clear":
            rows.clear()
        elif action == "clear_row":
            rows[0].clear()
            gc.collect()
        elif action == "refill_row":
            # Equal values in new objects: the row no longer holds the ones it held.
            row = rows[0]
            for k in range(len(row)) if type(row) is list else list(row):
                v = row[k]
                row[k] = int(str(v)) if type(v) is int else v[:1] + v[1:] if type(v) is str else v
            gc.collect()
        elif action == "drop_row":
            # Row 0 now lives only through the running call; reuse its memory if it was freed.
            rows[0] = None
            gc.collect()
            junk = [{"id": "junk", "name": "junk"} for _ in range(1000)]
            del junk
        elif action == "gc_walk":
            for o in gc.get_objects():
                if type(o) is list:
                    for x in o:  # an empty slot here would crash
                        type(x)

    class Key:
        def __hash__(self):
            if where == "hash":
                hook()
            return hash("name")

        def __eq__(self, other):
            if where == "eq":
                hook()
            return other == "name"

    class Text:
        def __init__(self, i):
            self.i = i

        def __str__(self):
            if where == "str":
                hook()
            return "%d.5" % self.i

    class Js(str):
        def startswith(self, prefix, *args):
            if where == "json":
                hook()
            return str.startswith(self, prefix, *args)

    class Finalised:
        def __del__(self):
            if where == "finaliser":
                hook()

    class M:
        def __new__(cls):
            if where == "new":
                hook()
            obj = object.__new__(cls)
            # Overwritten by a column: its finaliser runs in the middle of the store.
            obj.__dict__["name"] = Finalised()
            return obj

        def __setattr__(self, name, value):
            if where == "setter":
                hook()
            object.__setattr__(self, name, value)

        def __del__(self):
            if where == "teardown":
                hook()

    class Other:
        pass

    def placeholder(value, **kw):
        if where == "placeholder":
            hook()
        return ("P", value)

    def as_shape(row):
        return row if shape == "dict" else (tuple if shape == "tuple" else list)(row.values())

    def fresh_rows():
        return [
            as_shape(
                {"id": i, "name": "n%d" % i, "fk": BIG + i, "dec": Text(i), "js": Js("{bad%d" % i)}
            )
            for i in range(N)
        ]

    def execute(rows):
        return plan.execute(rows) if shape == "dict" else plan.execute_tuples(rows)

    plan = state["plan"] = de.RowPlan()
    plan.set_model(M, placeholder, "M")
    plan.add("id", "id", T.INT, 0)
    plan.add(Key(), "name", T.STR, 0)
    plan.add("fk", "fk", T.INT, de.ColumnFlags.FK_WRAP)
    plan.add("dec", "dec", T.DECIMAL, 0)
    plan.add("js", "js", T.JSON, 0)  # invalid JSON: the raw text itself is stored

    rows = state["rows"] = fresh_rows()
    if where == "teardown":
        rows.append(as_shape({"id": 99}))  # the batch fails at its last row, releasing it all
    del rows
    result = execute(state["rows"])

    # A list row is read as it was when its turn came: clearing it later changes nothing for the
    # call, while a dict row is read live.
    cleared_before_read = (
        action == "clear_row" and where not in ("json", "setter") and shape == "dict"
    )
    if action in ("shrink", "clear") or where == "teardown" or cleared_before_read:
        assert result is None, result
    else:
        assert type(result) is list and len(result) == N, result
        for i, obj in enumerate(result):
            assert type(obj) is M
            d = object.__getattribute__(obj, "__dict__")
            assert d["id"] == i and d["name"] == "n%d" % i, d
            assert d["fk"] == ("P", BIG + i) and d["dec"] == Decimal("%d.5" % i), d
            assert type(d["js"]) is Js and d["js"] == "{bad%d" % i, d
            assert d["_original_values"] == {k: d[k] for k in ("id", "name", "fk", "dec", "js")}
    assert fired, "the hook never ran"
    assert seen == (["RuntimeError"] if action in ("add", "set_model") else ["ok"]), seen
    if action == "execute":
        assert type(nested[0]) is list and len(nested[0]) == N, nested
    assert len(plan) == 5
    del result, nested[:]
    gc.collect()
    assert unraisable == [], unraisable

    # Outside the call the plan can be changed again and works as before.
    plan.add("x", "x", T.INT, 0)
    row = {"id": 1, "name": "n", "fk": 2, "dec": Text(3), "js": "[]", "x": 4}
    [obj] = execute([as_shape(row)])
    assert type(obj) is M and obj.x == 4 and obj.fk == ("P", 2)


WHERE = ["new", "hash", "eq", "str", "placeholder", "finaliser", "json", "setter", "teardown"]
ACTIONS = [
    "add",
    "set_model",
    "execute",
    "shrink",
    "clear",
    "drop_row",
    "clear_row",
    "refill_row",
    "gc_walk",
]
SHAPES = ["dict", "tuple", "list"]


def reachable(where, action, shape):
    # Rows read by position never hash or compare a key, and a tuple row cannot be changed.
    if shape != "dict" and where in ("hash", "eq"):
        return False
    return not (shape == "tuple" and action in ("clear_row", "refill_row"))


@pytest.mark.parametrize(
    "where, action, shape",
    [c for c in itertools.product(WHERE, ACTIONS, SHAPES) if reachable(*c)],
)
@in_child
def test_reentrant_callback(where, action, shape):
    reentrant_scenario(where, action, shape)


@in_child
def test_result_list_seen_from_a_callback_holds_only_objects():
    built = []

    class M:
        def __new__(cls):
            obj = object.__new__(cls)
            built.append(obj)
            return obj

    views = []

    def placeholder(value, **kw):
        # The result list is reachable both ways; every slot must hold an object.
        lists = [o for o in gc.get_objects() if type(o) is list and len(o) == 3]
        lists += [r for r in gc.get_referrers(*built) if type(r) is list]
        views.extend([type(x).__name__ for x in o] for o in lists)
        return value

    plan = de.RowPlan()
    plan.set_model(M, placeholder, "M")
    plan.add("id", "id", de.TypeCode.INT, de.ColumnFlags.FK_WRAP)
    result = plan.execute([{"id": 1}, {"id": 2}, {"id": 3}])
    assert result == built
    assert ["NoneType"] * 3 in views
    assert ["M", "NoneType", "NoneType"] in views
    assert ["M", "M", "NoneType"] in views


@in_child
def test_callback_resizing_the_result_list_declines():
    def placeholder(value, **kw):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 2 and all(x is None for x in o):
                o.clear()
        return value

    plan = de.RowPlan()
    plan.set_model(type("M", (), {}), placeholder, "M")
    plan.add("id", "id", de.TypeCode.INT, de.ColumnFlags.FK_WRAP)
    assert plan.execute([{"id": 1}, {"id": 2}]) is None
    assert len(plan.execute([{"id": None}, {"id": None}])) == 2


@in_child
def test_deeply_nested_execute_and_guard_release():
    depth = []

    class M:
        def __new__(cls):
            if len(depth) < 50:
                depth.append(1)
                inner = plan.execute([{"id": len(depth)}])
                assert len(inner) == 1
            return object.__new__(cls)

    class Boom:
        def __new__(cls):
            raise ValueError

    plan = de.RowPlan()
    plan.set_model(M, len, "M")
    plan.add("id", "id", de.TypeCode.INT, 0)
    assert len(plan.execute([{"id": 0}])) == 1 and len(depth) == 50
    plan.add("n", "n", de.TypeCode.INT, 0)  # no call is running any more
    assert plan.execute([{"id": 0}]) is None  # declined: "n" is missing
    plan.set_model(Boom, len, "Boom")
    try:
        plan.execute([{"id": 0, "n": 1}])
    except ValueError:
        pass
    plan.add("m", "m", de.TypeCode.INT, 0)
    plan.set_model(M, len, "M")
    assert len(plan) == 3


@in_child
def test_other_thread_cannot_change_a_running_plan():
    outcome = []

    def other_thread():
        for change in (lambda: plan.add("x", "x", 1, 0), lambda: plan.set_model(int, len, "int")):
            try:
                change()
                outcome.append("changed")
            except RuntimeError:
                outcome.append("refused")

    def placeholder(value, **kw):
        t = threading.Thread(target=other_thread)
        t.start()
        t.join()
        return value

    class M:
        pass

    plan = de.RowPlan()
    plan.set_model(M, placeholder, "M")
    plan.add("id", "id", de.TypeCode.INT, de.ColumnFlags.FK_WRAP)
    [obj] = plan.execute([{"id": 1}])
    assert outcome == ["refused", "refused"] and type(obj) is M and len(plan) == 1


def test_refusal_message_names_the_operation():
    plan = de.RowPlan()
    messages = []

    def placeholder(value, **kw):
        for change in (lambda: plan.add("x", "x", 1, 0), lambda: plan.set_model(int, len, "x")):
            try:
                change()
            except RuntimeError as e:
                messages.append(str(e))
        return value

    plan.set_model(type("M", (), {}), placeholder, "M")
    plan.add("id", "id", T.INT, FK)
    assert len(plan.execute([{"id": 1}])) == 1
    assert "add()" in messages[0] and "set_model()" in messages[1]
    assert all("executing" in m for m in messages)


@in_child
def test_plan_dropped_by_its_own_callback_stays_alive_for_the_call():
    holder = {}

    def placeholder(value, **kw):
        holder.clear()
        gc.collect()
        return value

    plan = de.RowPlan()
    plan.set_model(type("M", (), {}), placeholder, "M")
    plan.add("id", "id", de.TypeCode.INT, de.ColumnFlags.FK_WRAP)
    holder["execute"] = plan.execute
    del plan
    result = holder["execute"]([{"id": 1}, {"id": 2}])
    assert [o.id for o in result] == [1, 2]


@pytest.mark.parametrize(
    "change",
    [
        lambda plan: plan.set_model(Other, len, "Other"),
        lambda plan: plan.add("x", "x", T.INT, 0),
    ],
    ids=["set_model", "add"],
)
@pytest.mark.parametrize("swallow", [False, True], ids=["propagated", "swallowed"])
def test_set_model_refuses_to_be_reentered_by_the_metaclass(change, swallow):
    """The lookup of __new__ runs the metaclass's code; a rebinding from there would leave the
    plan naming one class while it builds another's instances."""
    plan = de.RowPlan()
    refused = []

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__new__":
                try:
                    change(plan)
                except RuntimeError as e:
                    refused.append(str(e))
                    if not swallow:
                        raise
            return type.__getattribute__(cls, name)

    class Bound(metaclass=Meta):
        pass

    if swallow:
        plan.set_model(Bound, len, "Bound")
        assert repr(plan).endswith(".Bound: 0 columns>")
        [obj] = plan.execute([{}])
        assert type(obj) is Bound
    else:
        with pytest.raises(RuntimeError, match="while set_model"):
            plan.set_model(Bound, len, "Bound")
        # No constructor was bound: execute refuses to run rather than build some class.
        assert repr(plan) == "<RowPlan (unbound): 0 columns>"
        with pytest.raises(SystemError):
            plan.execute([{}])
    assert len(refused) == 1 and "called while set_model() is binding the plan" in refused[0]
    assert len(plan) == 0
    # Once set_model has returned, the plan is open to building again.
    plan.add("id", "id", T.INT, 0)
    plan.set_model(Other, len, "Other")
    assert type(plan.execute([{"id": 1}])[0]) is Other


class Other:
    pass
