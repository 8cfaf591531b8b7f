"""An exception that is not an Exception asks the program to stop: the plans never swallow it.

Ordinary exceptions raised by Python code the plans call (a placeholder, a parser, a pattern, a
key comparison) mean "not handled here", and the plan returns None for the framework's own path.
KeyboardInterrupt, SystemExit and other BaseException subclasses propagate instead: clearing one
would lose a Ctrl-C, and for JSON columns would even store the text as if parsing had succeeded.
A long batch also asks for pending signals every few thousand rows or items; whatever a signal
handler raises there reaches the caller, since it says nothing about the input.
"""

import json
import re
import signal
import subprocess
import sys
import time

import pytest
from helpers import in_child
from velmora import _dataengine as de

T = de.TypeCode
C = de.ContainerKind


class Halt(BaseException):
    pass


STOPPERS = [KeyboardInterrupt, SystemExit, Halt]


class Model:
    pass


def raiser(exc_type):
    def fail(*args, **kwargs):
        raise exc_type("stop")

    return fail


class Key(str):
    """A column key whose comparison runs Python code."""

    def __new__(cls, text, exc_type):
        obj = super().__new__(cls, text)
        obj.exc_type = exc_type
        return obj

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise self.exc_type("stop")


def raising_bytes(exc_type):
    class Raw(bytes):
        def decode(self, *args):
            raise exc_type("stop")

    return Raw(b"[1]")


def row_plan_placeholder(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, raiser(exc_type), "Model")
    plan.add("fk", "fk", T.INT, de.ColumnFlags.FK_WRAP)
    return plan, [{"fk": 1}]


def row_plan_key_eq(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add(Key("k", exc_type), "k", T.INT, 0)
    return plan, [{"k": 1}]


def row_plan_json(exc_type):
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add("j", "j", T.JSON, 0)
    return plan, [{"j": raising_bytes(exc_type)}]


def field(plan, name, code, **kw):
    plan.add(
        name, code, kw.pop("container", 0), 0, None, kw.pop("min_value", None), None, -1, -1, **kw
    )


class Pattern:
    def __init__(self, exc_type):
        self.exc_type = exc_type

    def search(self, text):
        raise self.exc_type("stop")


def field_plan_pattern(exc_type):
    plan = de.FieldPlan()
    field(plan, "s", T.STR, pattern=Pattern(exc_type))
    return plan, {"s": "x"}


def field_plan_parser(exc_type):
    class Num:
        def __rmod__(self, other):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "n", T.INT, multiple_of=Num())
    return plan, {"n": 3}


def field_plan_enum_lookup(exc_type):
    class Unhashable:
        def __hash__(self):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "e", T.ENUM, enum_cls=Model, enum_by_value={}, enum_by_name={})
    return plan, {"e": Unhashable()}


def field_plan_set_item(exc_type):
    class Item(str):
        def __hash__(self):
            raise exc_type("stop")

    plan = de.FieldPlan()
    field(plan, "s", T.PASSTHROUGH, container=C.SET)
    return plan, {"s": [Item("a")]}


SITES = [
    row_plan_placeholder,
    row_plan_key_eq,
    row_plan_json,
    field_plan_pattern,
    field_plan_parser,
    field_plan_enum_lookup,
    field_plan_set_item,
]


@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("exc_type", STOPPERS, ids=lambda t: t.__name__)
def test_a_stop_request_propagates(site, exc_type):
    plan, data = site(exc_type)
    with pytest.raises(exc_type):
        plan.execute(data)


@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
def test_an_ordinary_exception_still_falls_back(site):
    plan, data = site(ValueError)
    if site is row_plan_json:
        # Text that cannot be parsed is kept as it came.
        (obj,) = plan.execute(data)
        assert obj.j == data[0]["j"]
    else:
        assert plan.execute(data) is None


def test_the_very_exception_object_reaches_the_caller():
    stop = KeyboardInterrupt("now")

    def placeholder(value, **kw):
        raise stop

    plan = de.RowPlan()
    plan.set_model(Model, placeholder, "Model")
    plan.add("fk", "fk", T.INT, de.ColumnFlags.FK_WRAP)
    with pytest.raises(KeyboardInterrupt) as info:
        plan.execute([{"fk": 1}])
    assert info.value is stop


def test_pattern_objects_from_re_are_unaffected():
    plan = de.FieldPlan()
    field(plan, "s", T.STR, pattern=re.compile(r"\d"))
    assert plan.execute({"s": "a1"}) == {"s": "a1"}
    assert plan.execute({"s": "ab"}) is None


# --- signals during a long batch ---------------------------------------------------------------
#
# A child interpreter measures how long its batch takes, then runs it again while this process
# sends it SIGINT a small part of the way in. Every row value and container item here is converted
# by C code alone (no Python frame runs, so the interpreter itself never looks at signals), and
# each takes microseconds (4,000-digit texts), so that the batch is long while its input stays
# small.

# What both child programs share: the workload, sized for about a second of batch.
SIZED_BATCH = """
import gc, json, signal, sys, time
from helpers import in_child
from velmora import _dataengine as de

# A shell that starts a job in the background hands it SIGINT ignored, and the interpreter then
# installs no KeyboardInterrupt handler: the child sets the default one itself.
signal.signal(signal.SIGINT, signal.default_int_handler)

T, C = de.TypeCode, de.ContainerKind
WORKLOAD = sys.argv[1]
DIGITS = "0" * 4000 + "1234567"


class Model:
    pass


def build(size):
    if WORKLOAD == "rows":
        plan = de.RowPlan()
        plan.set_model(Model, len, "Model")
        plan.add("d", "d", T.DECIMAL, 0)
        row = {"d": DIGITS}
        return plan, [row] * size, row
    kind = getattr(C, WORKLOAD.upper())
    plan = de.FieldPlan()
    plan.add("items", T.INT, kind, 0, None, None, None, -1, -1)
    if kind == C.DICT:
        items = {f"k{i}": DIGITS for i in range(size)}
    else:
        items = (tuple if kind == C.TUPLE else list)([DIGITS] * size)
    return plan, {"items": items}, DIGITS


def timed(plan, data):
    start = time.perf_counter()
    result = plan.execute(data)
    return result, time.perf_counter() - start


# Sized for about half a second, measured without interruption.
probe, probe_data, _ = build(2000)
_, took = timed(probe, probe_data)
size = max(1000, min(400_000, int(2000 * 0.5 / took)))
plan, data, value = build(size)
result, full = timed(plan, data)
assert result is not None
del result, probe, probe_data
"""

BATCH_CHILD = (
    SIZED_BATCH
    + """
HANDLER = sys.argv[2]


class FromHandler(LookupError):
    pass


def raise_from_handler(signum, frame):
    raise FromHandler("raised by the handler")


if HANDLER == "custom":
    signal.signal(signal.SIGINT, raise_from_handler)
expected = KeyboardInterrupt if HANDLER == "default" else FromHandler

gc.collect()
refs = sys.getrefcount(value)
blocks = sys.getallocatedblocks()
print(json.dumps({"full": full, "size": size}), flush=True)
start = time.perf_counter()
try:
    plan.execute(data)
except expected:
    elapsed = time.perf_counter() - start
else:
    raise AssertionError("no exception reached the caller")
gc.collect()
report = {
    "elapsed": elapsed,
    "blocks": sys.getallocatedblocks() - blocks,
    "refs": sys.getrefcount(value) - refs,
}
# Nothing is left running: the plan accepts a new entry.
if WORKLOAD == "rows":
    plan.add("extra", "extra", T.INT, 0)
else:
    plan.add("extra", T.INT, 0, 0, None, None, None, -1, -1)
print(json.dumps(report), flush=True)
"""
)


def interrupted(code, args, at):
    """Run a child program that prints its batch's full duration, then runs the batch again and
    prints a report; send it SIGINT `at` of that duration into the second run. Returns the
    duration line, the delay and the report."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        measured = json.loads(child.stdout.readline() or "null")
        assert measured, child.communicate(timeout=60)[1]
        delay = measured["full"] * at
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return measured, delay, json.loads(out)


# Timed against the batch's own duration: another busy process would stretch one but not the other.
@pytest.mark.quiet
@pytest.mark.parametrize("handler", ["default", "custom"])
@pytest.mark.parametrize("workload", ["rows", "list", "tuple", "set", "dict"])
def test_a_signal_ends_a_long_batch_early(workload, handler):
    measured, delay, report = interrupted(BATCH_CHILD, [workload, handler], at=0.1)
    # Well before the batch would have ended, and not before the signal was sent.
    assert delay * 0.9 <= report["elapsed"] < measured["full"] * 0.6, (measured, report)
    # Whatever the interrupted batch had built is released.
    assert report["refs"] == 0, report
    assert report["blocks"] < 200, report


# A handler that returns normally lets the batch go on, and may have changed its input: here one
# that empties the input halfway through, so the batch is no longer the one it started with.
HANDLER_EMPTIES_INPUT = (
    SIZED_BATCH
    + """
victim = data if WORKLOAD == "rows" else data["items"]
ran = []
signal.signal(signal.SIGINT, lambda signum, frame: (victim.clear(), ran.append(True)))
print(json.dumps({"full": full}), flush=True)
result = plan.execute(data)
print(json.dumps({"result": result is None, "ran": ran, "left": len(victim)}), flush=True)
"""
)


@pytest.mark.quiet
@pytest.mark.parametrize("workload", ["rows", "list"])
def test_a_handler_that_empties_the_input_makes_the_batch_decline(workload):
    _, _, report = interrupted(HANDLER_EMPTIES_INPUT, [workload], at=0.2)
    assert report == {"result": True, "ran": [True], "left": 0}


# --- Ctrl-C at every entry, without timing ------------------------------------------------------
#
# SIGINT is tripped from C (PyErr_SetInterruptEx through ctypes), and the entry is called right
# after it from C as well (list(map(...))), so no Python bytecode runs in between and only the
# entry's own polls can find the signal. Each batch is longer than the poll interval. A third call
# records that the entry returned: had it missed the signal, the interpreter would raise it only
# after that call.

WIDE = 5000  # more steps than one poll interval
SHARED = "a shared value"  # stored by every batch below, so its count shows what is still held


def trip_then(entry, *args):
    import ctypes
    import functools
    import operator

    trip = ctypes.pythonapi.PyErr_SetInterruptEx
    trip.argtypes, trip.restype = [ctypes.c_int], ctypes.c_int
    returned = []
    calls = [
        functools.partial(trip, signal.SIGINT),
        functools.partial(entry, *args),
        functools.partial(returned.append, True),
    ]
    try:
        list(map(operator.call, calls))
    except KeyboardInterrupt:
        return returned
    raise AssertionError("the signal never reached the caller")


def rows_plan():
    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add("s", "s", T.STR, 0)
    return plan


def items_plan(kind=C.LIST):
    plan = de.FieldPlan()
    field(plan, "items", T.STR, container=kind)
    return plan


def dict_items_plan():
    return items_plan(C.DICT)


def dict_objects_plan():
    plan = de.FieldPlan()
    field(plan, "items", T.NESTED, container=C.DICT, nested_plan=items_plan())
    return plan


def object_members(n):
    return ", ".join(f'"k{i}": {{"items": ["{SHARED}"]}}' for i in range(n))


def wide_plan():
    plan = de.FieldPlan()
    for i in range(WIDE):
        field(plan, f"f{i}", T.STR)
    return plan


def members(n):
    return ", ".join(f'"u{i}": "{SHARED}"' for i in range(n))


# (plan factory, entry name, argument factory): every entry, and every loop the input sizes.
ENTRIES = [
    (rows_plan, "execute", lambda: [{"s": SHARED}] * WIDE),
    (rows_plan, "explain", lambda: [{"s": SHARED}] * WIDE),
    (rows_plan, "execute_tuples", lambda: [(SHARED,)] * WIDE),
    (rows_plan, "explain_tuples", lambda: [[SHARED]] * WIDE),
    (items_plan, "execute", lambda: {"items": [SHARED] * WIDE}),
    (dict_items_plan, "explain", lambda: {"items": {f"k{i}": SHARED for i in range(WIDE)}}),
    (wide_plan, "execute", lambda: {f"f{i}": SHARED for i in range(WIDE)}),
    (wide_plan, "explain", lambda: {f"f{i}": SHARED for i in range(WIDE)}),
    (items_plan, "execute_json", lambda: '{"items": [%s]}' % ", ".join(['"x"'] * WIDE)),
    (items_plan, "explain_json", lambda: '{"items": [%s]}' % ", ".join(['"x"'] * WIDE)),
    (items_plan, "execute_json", lambda: "{%s}" % members(WIDE)),
    (items_plan, "execute_json", lambda: '{"u": [%s]}' % ", ".join(["{}"] * WIDE)),
    (dict_items_plan, "execute_json", lambda: '{"items": {%s}}' % members(WIDE)),
    (dict_items_plan, "explain_json", lambda: '{"items": {%s}}' % members(WIDE)),
    (dict_objects_plan, "execute_json", lambda: '{"items": {%s}}' % object_members(WIDE)),
    (wide_plan, "execute_json", lambda: "{%s}" % ", ".join(f'"f{i}": "x"' for i in range(WIDE))),
    (wide_plan, "explain_json", lambda: "{%s}" % ", ".join(f'"f{i}": "x"' for i in range(WIDE))),
    # Byte runs longer than the reader reads at a time: a string, and whitespace.
    (items_plan, "execute_json", lambda: '{"u": "%s"}' % ("x" * (3 << 20))),
    (items_plan, "execute_json", lambda: "{" + " " * (3 << 20) + "}"),
]


@in_child
@pytest.mark.parametrize(
    "make_plan, entry, make_arg", ENTRIES, ids=[f"{p.__name__}-{e}" for p, e, _ in ENTRIES]
)
def test_every_entry_sees_ctrl_c_and_keeps_nothing(make_plan, entry, make_arg):
    plan, arg = make_plan(), make_arg()
    before = sys.getrefcount(SHARED)
    for _ in range(3):
        assert trip_then(getattr(plan, entry), arg) == []
    assert sys.getrefcount(SHARED) == before
    # Nothing is left running: the plan accepts a new entry, and the next call is whole.
    assert getattr(plan, entry)(arg) is not None or entry.startswith("explain")


@in_child
@pytest.mark.parametrize(
    "make_plan, entry, make_arg", ENTRIES[:9], ids=[f"{p.__name__}-{e}" for p, e, _ in ENTRIES[:9]]
)
def test_the_batch_is_released_before_the_handler_runs(make_plan, entry, make_arg):
    plan, arg = make_plan(), make_arg()
    before = sys.getrefcount(SHARED)
    seen = []

    def handler(signum, frame):
        seen.append(sys.getrefcount(SHARED) - before)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    assert trip_then(getattr(plan, entry), arg) == []
    # Nothing of the batch was alive while the handler ran (the argument holds its own counts).
    assert seen == [0]


@in_child
@pytest.mark.parametrize("entry", ["execute", "explain"])
def test_a_handler_that_returns_makes_the_call_decline(entry):
    import ctypes
    import functools
    import operator

    plan, arg = rows_plan(), [{"s": SHARED}] * WIDE
    ran = []
    signal.signal(signal.SIGINT, lambda signum, frame: ran.append(sys.getrefcount(SHARED)))
    trip = ctypes.pythonapi.PyErr_SetInterruptEx
    trip.argtypes, trip.restype = [ctypes.c_int], ctypes.c_int
    before = sys.getrefcount(SHARED)
    calls = [functools.partial(trip, signal.SIGINT), functools.partial(getattr(plan, entry), arg)]
    _, got = list(map(operator.call, calls))
    assert ran == [before]
    if entry == "execute":
        assert got is None
        assert plan.stats()["declined"] == {"INTERRUPTED": 1}
    else:
        assert got.reason == "INTERRUPTED"
    assert plan.execute(arg) is not None


def long_json_text():
    return "[%s]" % ", ".join(["[1]"] * WIDE)


@in_child
@pytest.mark.parametrize("handler", ["default", "returns"])
def test_json_text_read_outside_a_plan_sees_ctrl_c(handler):
    # convert and a JSON column read text with the same reader as execute_json: the signal it
    # finds reaches the caller as KeyboardInterrupt, never as the reader's own stop request.
    import ctypes
    import functools
    import operator

    text = long_json_text()
    rows = rows_plan()
    rows.add("j", "j", T.JSON, 0)
    ran = []
    if handler == "returns":
        signal.signal(signal.SIGINT, lambda signum, frame: ran.append(True))
    trip = ctypes.pythonapi.PyErr_SetInterruptEx
    trip.argtypes, trip.restype = [ctypes.c_int], ctypes.c_int
    # Called from C (no Python frame between the trip and the entry), as trip_then() does.
    entries = [
        (functools.partial(de.convert, T.JSON, text), lambda got: got == json.loads(text)),
        # The plan declines once its batch is gone, or has its result where the column's text
        # went to json.loads' own scanner, which leaves the signal to the interpreter.
        (
            functools.partial(rows.execute, [{"s": "x", "j": text}]),
            lambda got: got is None or len(got) == 1,
        ),
    ]
    for entry, answered in entries:
        calls = [functools.partial(trip, signal.SIGINT), entry]
        if handler == "default":
            with pytest.raises(KeyboardInterrupt):
                list(map(operator.call, calls))
        else:
            ran.clear()
            _, got = list(map(operator.call, calls))
            assert ran == [True]
            # convert always answers: it reads the text again once the handler has returned.
            assert answered(got)
