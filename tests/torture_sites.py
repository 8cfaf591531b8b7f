"""Callback sites of both plans, for the torture tests (run in child interpreters).

Each site builds a plan and an input whose execution calls one piece of Python code, `hook()`,
and says what the call must do when that code raises an ordinary exception: "none" (the plan
declines, nothing pending), "value" (the plan carries on) or "raise" (the very exception object
reaches the caller), or a function of the exception's class that answers one of these. A
BaseException that is not an Exception always reaches the caller.
"""

import gc
import sys

from field_plans import add
from velmora import _dataengine as de

T = de.TypeCode
FK = de.ColumnFlags.FK_WRAP
HOOK = [lambda: None]


def hook():
    HOOK[0]()


class Halt(BaseException):
    """Stands for whatever a framework might derive from BaseException."""


BASE_EXCEPTIONS = [KeyboardInterrupt, SystemExit, GeneratorExit, Halt, ValueError, MemoryError]


# --- RowPlan ------------------------------------------------------------------------------------


class Model:
    pass


class NewHooks:
    def __new__(cls):
        hook()
        return object.__new__(cls)


class SetattrHooks:
    def __setattr__(self, name, value):
        hook()
        object.__setattr__(self, name, value)


class HashHooks:
    def __init__(self, text):
        self.text = text

    def __hash__(self):
        hook()
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text


class EqHooks:
    """Collides with the str key of the same text, so the row lookup compares the two."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        hook()
        return other == self.text


class StrHooks:
    def __str__(self):
        hook()
        return "1.5"


class BoolHooks:
    def __bool__(self):
        hook()
        return True


class JsonText(str):
    # json.loads asks a str whether it starts with a byte-order mark.
    def startswith(self, *args):
        hook()
        return str.startswith(self, *args)


def placeholder(value, field_name, owner_model_name):
    hook()
    return ("ref", value)


def row_plan(columns, model=Model, related=placeholder):
    plan = de.RowPlan()
    plan.set_model(model, related, "Model")
    for column in columns:
        plan.add(*column)
    return plan


ROW_SITES = {
    # site: (plan factory, rows factory, outcome when hook() raises)
    "new": (
        lambda: row_plan([("v", "v", T.INT, 0)], model=NewHooks),
        lambda: [{"v": 1}, {"v": 2}],
        "raise",
    ),
    "key_hash": (lambda: row_plan([(HashHooks("v"), "v", T.INT, 0)]), lambda: [{"v": 1}], "none"),
    "key_eq": (lambda: row_plan([(EqHooks("v"), "v", T.INT, 0)]), lambda: [{"v": 1}], "none"),
    "attr_hash": (lambda: row_plan([("v", HashHooks("v"), T.INT, 0)]), lambda: [{"v": 1}], "none"),
    "decimal_str": (
        lambda: row_plan([("v", "v", T.DECIMAL, 0)]),
        lambda: [{"v": StrHooks()}],
        "none",
    ),
    "bool": (lambda: row_plan([("v", "v", T.BOOL, 0)]), lambda: [{"v": BoolHooks()}], "none"),
    "placeholder": (
        lambda: row_plan([("v", "v", T.INT, FK)]),
        lambda: [{"v": 1}, {"v": 2}],
        "none",
    ),
    "setattr": (
        lambda: row_plan([("v", "v", T.INT, 0)], model=SetattrHooks),
        lambda: [{"v": 1}],
        "none",
    ),
    # A JSON text the decoder rejects (a ValueError) is kept as it is; any other failure is not
    # the text's, and the batch declines.
    "json": (
        lambda: row_plan([("v", "v", T.JSON, 0)]),
        lambda: [{"v": JsonText("[1]")}],
        lambda kind: "value" if issubclass(kind, ValueError) else "none",
    ),
}


# --- FieldPlan ----------------------------------------------------------------------------------


class Pattern:
    def search(self, s):
        hook()
        return True


class HookMeta(type):
    def __instancecheck__(cls, obj):
        hook()
        return False


class Judged(metaclass=HookMeta):
    pass


class Bound:
    """A bound that int comparison hands over to (reflected operators)."""

    def __lt__(self, other):
        hook()
        return False

    __gt__ = __lt__


class Divisor:
    def __rmod__(self, other):
        hook()
        return 0


class Remainder:
    def __bool__(self):
        hook()
        return False


class DivisorWithRemainder:
    def __rmod__(self, other):
        return Remainder()


def field_plan(*fields):
    plan = de.FieldPlan()
    for f in fields:
        add(plan, **{"code": T.INT, **f})
    return plan


def nested_compare():
    inner = field_plan(dict(name="x", min_value=Bound()))
    return field_plan(dict(name="n", code=T.NESTED, container=1, nested_plan=inner))


FIELD_SITES = {
    "name_hash": (lambda: field_plan(dict(name=HashHooks("v"))), lambda: {"v": 1}, "raise"),
    "name_eq": (lambda: field_plan(dict(name=EqHooks("v"))), lambda: {"v": 1}, "raise"),
    "search": (
        lambda: field_plan(dict(name="v", code=T.STR, pattern=Pattern())),
        lambda: {"v": "text"},
        "none",
    ),
    "instance_check": (
        lambda: field_plan(
            dict(name="v", code=T.ENUM, enum_cls=Judged, enum_by_value={1: "one"}, enum_by_name={})
        ),
        lambda: {"v": 1},
        "raise",
    ),
    "compare": (lambda: field_plan(dict(name="v", min_value=Bound())), lambda: {"v": 5}, "raise"),
    "compare_upper": (
        lambda: field_plan(dict(name="v", max_value=Bound())),
        lambda: {"v": 5},
        "raise",
    ),
    "remainder": (
        lambda: field_plan(dict(name="v", multiple_of=Divisor())),
        lambda: {"v": 5},
        "none",
    ),
    "remainder_truth": (
        lambda: field_plan(dict(name="v", multiple_of=DivisorWithRemainder())),
        lambda: {"v": 5},
        "raise",
    ),
    "set_item_hash": (
        lambda: field_plan(dict(name="v", code=T.PASSTHROUGH, container=2)),
        lambda: {"v": [HashHooks("a")]},
        "none",
    ),
    "choice_hash": (
        lambda: field_plan(dict(name="v", code=T.CHOICE, choices={"a"})),
        lambda: {"v": HashHooks("a")},
        "none",
    ),
    "enum_lookup": (
        lambda: field_plan(
            dict(name="v", code=T.ENUM, enum_cls=int, enum_by_value={"a": 1}, enum_by_name={})
        ),
        lambda: {"v": HashHooks("a")},
        "none",
    ),
    "nested_compare": (nested_compare, lambda: {"n": [{"x": 5}]}, "raise"),
}


def blocks_growth(fn, calls):
    if sys.getallocatedblocks() == 0:  # PYTHONMALLOC=malloc: nothing is counted
        calls = min(calls, 20)
    for _ in range(calls):
        fn()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


def torture_site(sites, site, calls=1000):
    """Every exception kind raised at the site: the documented outcome, the same object, no leak,
    and a plan that still works once the callback behaves."""
    make_plan, make_input, outcome = sites[site]
    plan = make_plan()

    for kind in BASE_EXCEPTIONS:
        raised = []

        def raise_it():
            # A new exception each time: raising one object again would grow its traceback.
            raised.append(kind("from the callback"))
            raise raised[-1]

        HOOK[0] = raise_it
        # Declining clears only ordinary exceptions: a stop request (KeyboardInterrupt,
        # SystemExit, any BaseException that is not an Exception) always reaches the caller.
        # An outcome may depend on the exception's kind.
        expected = outcome(kind) if callable(outcome) else outcome
        expected = expected if issubclass(kind, Exception) else "raise"

        def once():
            del raised[:]
            try:
                result = plan.execute(make_input())
            except BaseException as e:  # noqa: B036 - exactly what is being tested
                assert expected == "raise", f"{site}/{kind.__name__}: raised {e!r}"
                assert e is raised[-1], f"{site}/{kind.__name__}: {e!r} is not the callback's"
                return
            assert expected != "raise", f"{site}/{kind.__name__}: returned {result!r}"
            assert (result is None) == (expected == "none"), f"{site}/{kind.__name__}: {result!r}"
            assert sys.exc_info() == (None, None, None)

        once()
        assert raised, f"{site}: the callback never ran"
        growth = blocks_growth(once, calls)
        assert growth < 50, f"{site}/{kind.__name__}: {growth} blocks kept after {calls} calls"

    HOOK[0] = lambda: None
    assert plan.execute(make_input()) is not None, f"{site}: the plan no longer works"


# --- Chaos: a seeded random action at every callback site ---------------------------------------

import random  # noqa: E402
import time  # noqa: E402

ALLOWED = tuple(BASE_EXCEPTIONS)


class Chaos:
    """What hook() does while a chaos run is on: mostly nothing, sometimes one of `actions`."""

    def __init__(self, seed, actions):
        self.rng = random.Random(seed)
        self.actions = actions
        self.depth = 0

    def __call__(self):
        action = self.rng.choice(self.actions)
        if action is None:
            return
        if self.depth >= 3:  # nested calls act too, but not without end
            return
        if action is RAISE:
            raise self.rng.choice(BASE_EXCEPTIONS)("chaos")
        self.depth += 1
        try:
            action(self.rng)
        except Exception:
            pass  # a refused change of the running plan, an action that found nothing to do
        finally:
            self.depth -= 1


RAISE = object()


def common_actions():
    return [None] * 12 + [lambda rng: gc.collect(), lambda rng: time.sleep(0), RAISE, RAISE]


class ChaosModel:
    def __new__(cls):
        hook()
        return object.__new__(cls)

    def __setattr__(self, name, value):
        hook()
        object.__setattr__(self, name, value)


def row_chaos(seed, rounds=1500):
    """Random re-entrant actions against a RowPlan whose batches call back at every site."""
    state = {}

    def fresh_rows():
        return [
            {
                "k": i,
                "e": i,
                "d": StrHooks(),
                "b": BoolHooks(),
                "j": JsonText("[%d]" % i),
                "fk": 10**20 + i,
            }
            for i in range(4)
        ]

    plan = de.RowPlan()
    plan.set_model(ChaosModel, placeholder, "ChaosModel")
    plan.add(HashHooks("k"), "k", T.INT, 0)
    plan.add(EqHooks("e"), HashHooks("e"), T.INT, 0)
    plan.add("d", "d", T.DECIMAL, 0)
    plan.add("b", "b", T.BOOL, 0)
    plan.add("j", "j", T.JSON, 0)
    plan.add("fk", "fk", T.INT, FK)

    def rows_of(rng):
        return state.get("rows") or [{}]

    actions = common_actions() + [
        lambda rng: rows_of(rng).pop(),
        lambda rng: rows_of(rng).clear(),
        lambda rng: rows_of(rng).append({"k": 1}),
        lambda rng: rows_of(rng).__setitem__(0, rng.choice([None, 5, {"k": "x"}])),
        lambda rng: rows_of(rng)[0].clear(),
        lambda rng: rows_of(rng)[-1].pop("d", None),
        lambda rng: rows_of(rng)[0].update(d=rng.choice([None, "1", StrHooks(), "x"])),
        lambda rng: plan.add("x", "x", T.INT, 0),
        lambda rng: plan.set_model(Model, placeholder, "Model"),
        lambda rng: check_rows(plan.execute(fresh_rows()), 4),
        # The call's own references are the last ones left to the batch and its rows.
        lambda rng: (state.pop("rows", None), gc.collect()),
    ]
    HOOK[0] = Chaos(seed, actions)

    def check_rows(result, n):
        if result is not None:
            assert type(result) is list and len(result) == n, result
            for obj in result:
                assert type(obj) is ChaosModel, obj
                snapshot = object.__getattribute__(obj, "__dict__")["_original_values"]
                assert type(snapshot) is dict and len(snapshot) == 6, snapshot

    outcomes = set()

    def once():
        state["rows"] = rows = fresh_rows()
        try:
            result = plan.execute(rows)
        except ALLOWED as e:
            outcomes.add("raise")
            del e
            return
        del rows
        assert sys.exc_info() == (None, None, None)
        outcomes.add("none" if result is None else "value")
        check_rows(result, 4)

    return run_chaos(once, rounds, outcomes, lambda: len(plan) == 6)


def field_chaos(seed, rounds=1500):
    """Random re-entrant actions against a FieldPlan whose payloads call back at every site."""
    state = {}
    inner = field_plan(
        dict(name="x", min_value=Bound()), dict(name="s", code=T.STR, pattern=Pattern())
    )
    plan = field_plan(
        dict(name=EqHooks("n")),
        dict(name="s", code=T.STR, pattern=Pattern()),
        dict(
            name="e",
            code=T.ENUM,
            enum_cls=Judged,
            enum_by_value={HashHooks("a"): 1},
            enum_by_name={},
        ),
        dict(name="i", min_value=Bound(), multiple_of=Divisor()),
        dict(name="r", multiple_of=DivisorWithRemainder()),
        dict(name="set", code=T.PASSTHROUGH, container=2),
        dict(name="c", code=T.CHOICE, choices={"a"}),
        dict(name="l", code=T.INT, container=1),
        dict(name="d", code=T.INT, container=4),
        dict(name="nested", code=T.NESTED, container=1, nested_plan=inner),
    )
    names = {"n", "s", "e", "i", "r", "set", "c", "l", "d", "nested"}

    def fresh_payload():
        return {
            "n": 1,
            "s": "text",
            "e": HashHooks("a"),
            "i": 5,
            "r": 6,
            "set": [HashHooks("a"), HashHooks("b")],
            "c": HashHooks("a"),
            "l": [1, "2", 3.0],
            "d": {"a": 1, "b": "2"},
            "nested": [{"x": 1, "s": "a"}, {"x": 2, "s": "b"}],
        }

    def payload(rng):
        return state.get("payload") or {}

    def container(rng, key, default):
        return payload(rng).get(key, default)

    actions = common_actions() + [
        lambda rng: payload(rng).clear(),
        lambda rng: payload(rng).pop(rng.choice(sorted(names)), None),
        lambda rng: payload(rng).update(i=rng.choice([None, "5", 5.5, Bound()])),
        lambda rng: container(rng, "l", []).clear(),
        lambda rng: container(rng, "l", []).append("x"),
        lambda rng: container(rng, "set", []).pop() if container(rng, "set", []) else None,
        lambda rng: container(rng, "d", {}).update(z=1),
        lambda rng: container(rng, "d", {}).clear(),
        lambda rng: container(rng, "nested", []).clear(),
        lambda rng: container(rng, "nested", [{}])[0].clear(),
        lambda rng: plan.add("z", T.INT, 0, 0, None, None, None, -1, -1),
        lambda rng: inner.add("z", T.INT, 0, 0, None, None, None, -1, -1),
        lambda rng: check_result(plan.execute(fresh_payload())),
        lambda rng: check_result(inner.execute({"x": 1, "s": "a"})),
        lambda rng: (state.pop("payload", None), gc.collect()),
    ]
    HOOK[0] = Chaos(seed, actions)

    def check_result(result):
        if result is not None:
            saved, HOOK[0] = HOOK[0], lambda: None  # the names' own hooks stay quiet here
            try:
                assert type(result) is dict and set(result) <= names | {"x", "s"}, result
            finally:
                HOOK[0] = saved

    outcomes = set()

    def once():
        state["payload"] = p = fresh_payload()
        try:
            result = plan.execute(p)
        except ALLOWED as e:
            outcomes.add("raise")
            del e
            return
        del p
        assert sys.exc_info() == (None, None, None)
        outcomes.add("none" if result is None else "value")
        check_result(result)

    return run_chaos(once, rounds, outcomes, lambda: len(plan) == 10 and len(inner) == 2)


def run_chaos(once, rounds, outcomes, plan_intact):
    if sys.getallocatedblocks() == 0:
        # Nothing to measure without pymalloc (sanitizer and valgrind runs): run until every
        # outcome has come up, which is what those runs are after.
        done = 0
        while done < 2 * rounds and len(outcomes) < 3:
            once()
            done += 1
        growth, what = 0, f"{done} rounds, blocks not counted"
    else:
        growth, what = blocks_growth(once, rounds), f"{rounds} rounds measured"
    HOOK[0] = lambda: None
    assert plan_intact(), "a running plan was changed"
    assert outcomes == {"value", "none", "raise"}, outcomes
    # A leak on one path in ten would still keep far more than this.
    assert growth < 100, f"{growth} blocks kept after {rounds} rounds"
    print(f"chaos: {what}, growth {growth} blocks, outcomes {sorted(outcomes)}")
