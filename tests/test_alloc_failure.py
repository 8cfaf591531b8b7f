"""Allocation failure at every allocation of every entry: no crash, no wrong value, no leak.

Each entry of the module is called with one allocation made to fail, the first, then the second,
and so on until the call makes no more, from two sources: the interpreter's allocators
(_testcapi.set_nomemory) and the module's C++ operator new (the private _fail_new). Whatever
fails, the call must either give the answer it gives with all the memory it wants, or raise
MemoryError, or (where the entry may decline) decline; it must never crash, answer something
else, or keep what it allocated. Each entry runs in a child process, so a crash fails its row.

ENTRIES is the table: one row per entry and input. An entry added to the module gets a row.
"""

import enum
import gc
import json
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass

import pytest
from field_plans import add
from helpers import COUNTS_BLOCKS, run_in_child
from velmora import _dataengine as de

try:
    import _testcapi
except ImportError:
    _testcapi = None

T, K, F, C = de.TypeCode, de.ContainerKind, de.FieldFlags, de.ColumnFlags


# What an entry may answer besides its own answer when an allocation fails.
EXACT = "exact"  # its answer, or MemoryError: a builder, a check, a conversion
DECLINES = "declines"  # also None: the framework's path takes over (execute and its kin)
EXPLAINS = "explains"  # also a Decline: explain() of what now declines for want of memory


@dataclass(frozen=True)
class Entry:
    build: Callable[[], Callable[[], object]]  # makes the input, returns the call
    may: str = EXACT
    # Builds model instances with a __dict__ and lets them go. CPython 3.13.0 itself keeps
    # blocks when such an instance is deallocated while an allocation fails (detaching the
    # instance's values from its dict allocates; plain Python code that does the same leaks the
    # same way), so what the module keeps is measured on 3.12 only for these.
    instances: bool = False


# --- the inputs ---------------------------------------------------------------------------------


class Book:
    pass


def placeholder(value, *, field_name, owner_model_name):
    return ("ref", value, field_name)


BOOK_COLUMNS = [
    ("id", "id", T.INT, 0),
    ("title", "title", T.STR, 0),
    ("price", "price", T.DECIMAL, 0),
    ("born", "born", T.DATE, 0),
    ("at", "at", T.DATETIME, 0),
    ("ref", "ref", T.UUID, 0),
    ("doc", "doc", T.JSON, 0),
    ("author", "author", T.INT, C.FK_WRAP),
    ("flag", "flag", T.BOOL, 0),
]
BOOK_ROW = (
    7,
    "Dune",
    "9.99",
    "2024-02-29",
    "2024-05-06T07:08:09",
    "12345678-1234-5678-1234-567812345678",
    '{"a": [1, 2.5, "x"]}',
    3,
    1,
)
KEYS = [key for key, *_ in BOOK_COLUMNS]


def row_plan():
    plan = de.RowPlan()
    plan.set_model(Book, placeholder, "Book")
    for column in BOOK_COLUMNS:
        plan.add(*column)
    return plan


class Genre(enum.Enum):
    SF = "sf"
    CLASSIC = "classic"


def field_plan():
    inner = add(de.FieldPlan(), "name", T.STR, flags=F.REQUIRED | F.TRIM, max_length=40)
    plan = de.FieldPlan()
    add(plan, "id", T.INT, flags=F.REQUIRED, min_value=1)
    add(plan, "title", T.STR, flags=F.REQUIRED, pattern=re.compile(r"\w"), min_length=1)
    add(plan, "price", T.DECIMAL, max_digits=6, decimal_places=2)
    add(plan, "score", T.FLOAT, multiple_of=0.5)
    add(plan, "born", T.DATE)
    add(plan, "ref", T.UUID)
    add(plan, "tags", T.STR, container=K.LIST, max_items=5)
    add(plan, "kind", T.CHOICE, choices={"a", "b"})
    add(
        plan,
        "genre",
        T.ENUM,
        enum_cls=Genre,
        enum_by_value={g.value: g for g in Genre},
        enum_by_name=dict(Genre.__members__),
    )
    add(plan, "author", T.NESTED, nested_plan=inner)
    add(plan, "extra", T.INT, flags=F.HAS_DEFAULT, default_value=0)
    return plan


PAYLOAD = {
    "id": 3,
    "title": "Dune",
    "price": "9.99",
    "score": 2.5,
    "born": "2024-02-29",
    "ref": "12345678-1234-5678-1234-567812345678",
    "tags": ["a", "b"],
    "kind": "a",
    "genre": "sf",
    "author": {"name": "Frank"},
}
BODY = (
    '{"id": 3, "title": "Dune", "price": "9.99", "score": 2.5, "born": "2024-02-29", '
    '"ref": "12345678-1234-5678-1234-567812345678", "tags": ["a", "b"], "kind": "a", '
    '"genre": "sf", "author": {"name": "Frank"}}'
)


def order_plan():
    """A list of nested objects and a tuple of datetimes: read item by item from JSON."""
    plan = de.FieldPlan()
    add(plan, "lines", T.NESTED, container=K.LIST, nested_plan=field_plan())
    add(plan, "when", T.DATETIME, container=K.TUPLE)
    return plan


ORDER = '{"lines": [%s, %s], "when": ["2024-02-29T10:11:12+05:30"]}' % (BODY, BODY)


def tags_plan():
    """A list of small nested objects, more than the first block of frames holds."""
    plan = de.FieldPlan()
    tag = add(de.FieldPlan(), "s", T.STR, flags=F.REQUIRED)
    add(plan, "tags", T.NESTED, container=K.LIST, nested_plan=tag)
    return plan


TAGS = json.dumps({"tags": [{"s": f"t{i}"} for i in range(10)]})


def keyed_plan():
    """DICT fields read member by member from JSON: objects for a nested plan (more keys than are
    compared in turn, one repeated) and ints."""
    plan = de.FieldPlan()
    tag = add(de.FieldPlan(), "s", T.STR, flags=F.REQUIRED)
    add(plan, "lines", T.NESTED, container=K.DICT, nested_plan=field_plan())
    add(plan, "tags", T.NESTED, container=K.DICT, nested_plan=tag)
    add(plan, "counts", T.INT, container=K.DICT)
    return plan


KEYED = '{"lines": {"a": %s, "b": %s, "a": %s}, "tags": {%s}, "counts": {%s}}' % (
    BODY,
    BODY,
    BODY,
    ", ".join(f'"t{i % 10}": {{"s": "x{i}"}}' for i in range(12)),
    ", ".join(f'"c{i % 10}": {i * 1000}' for i in range(12)),
)


def sparse_plan():
    """Objects of a plan of many names that hold few of them: frames of a pool's stride, and
    enough of them in a small document to cross the bound on what a call's frames may take."""
    inner = de.FieldPlan()
    for i in range(200):
        add(inner, f"n{i}", T.INT)
    plan = de.FieldPlan()
    add(plan, "items", T.NESTED, container=K.LIST, nested_plan=inner)
    add(plan, "by_key", T.NESTED, container=K.DICT, nested_plan=inner)
    return plan


SPARSE = '{"items": [%s], "by_key": {"a": {}, "b": {"n3": 1}}}' % ", ".join(['{"n199": 1}'] * 20)
PAST_BOUND = '{"items": [%s]}' % ",".join(["{}"] * 200)


def wide_plan():
    """More fields than a result's values are kept for inline, some absent."""
    plan = de.FieldPlan()
    for i in range(20):
        add(plan, f"w{i}", T.INT, flags=F.ALLOW_NULL if i % 3 else 0)
    return plan


WIDE = {f"w{i}": str(i) for i in range(0, 20, 2)}


def dict_plan():
    """A DICT field of more members than are gathered inline."""
    return add(de.FieldPlan(), "d", T.INT, container=K.DICT)


class Tone(enum.Enum):
    CAFE = "caf\u00e9"  # its UTF-8 form is made when the plan reads the map
    PLAIN = "plain"


def text_plan():
    """ENUM and CHOICE fields whose tokens and ASCII strs are looked up by their bytes."""
    plan = de.FieldPlan()
    add(
        plan,
        "tone",
        T.ENUM,
        enum_cls=Tone,
        enum_by_value={t.value: t for t in Tone},
        enum_by_name=dict(Tone.__members__),
    )
    add(plan, "kind", T.CHOICE, choices=frozenset({"a", "\u00e9a"}))
    return plan


TEXTS = '{"tone": "caf\u00e9", "kind": "\u00e9a", "more": "x"}'


def texts_read_each_call():
    """A new plan over new maps at every call, so that each allocation of reading the maps (the
    UTF-8 form of a new non-ASCII key among them) fails in turn."""

    def call():
        cafe = "".join(["caf", "\u00e9"])
        plan = de.FieldPlan()
        de.FieldPlan.add(
            plan, "tone", T.ENUM, 0, 0, None, None, None, -1, -1, enum_cls=Tone,
            enum_by_value={cafe: Tone.CAFE, "plain": Tone.PLAIN},
            enum_by_name=dict(Tone.__members__),
        )  # fmt: skip
        choices = frozenset({"a", "".join(["\u00e9", "a"])})
        de.FieldPlan.add(plan, "kind", T.CHOICE, 0, 0, None, None, None, -1, -1, choices=choices)
        return de.FieldPlan.execute_json(plan, TEXTS)

    return call


def messy_field_plan():
    """A plan with findings of every kind, for check()."""
    plan = de.FieldPlan()
    add(plan, "p", T.STR, pattern="not compiled", min_length=5, max_length=1)
    add(plan, "n", T.INT, min_value=10, max_value=1, min_items=2)
    add(plan, "c", T.CHOICE, choices=["a"])
    add(plan, "e", T.ENUM, enum_cls=5, enum_by_value={}, enum_by_name={})
    add(plan, "m", T.FLOAT, multiple_of="x")
    add(plan, 300, T.JSON, flags=1 << 9)
    return plan


def messy_row_plan():
    plan = de.RowPlan()
    plan.set_model(Book, lambda value: value, "Book")
    plan.add("k", "k", T.PASSTHROUGH, 1 << 9)
    plan.add(["unhashable"], "a", T.INT, C.FK_WRAP)
    plan.add("d", "d", 300, 0)
    return plan


def fresh(make_plan, method, *args, **kwargs):
    """The call of one method of a plan made once, outside the failures."""
    plan = make_plan()
    bound = getattr(plan, method)
    return lambda: bound(*args, **kwargs)


# The builders are called through their classes, de.RowPlan.add(plan, ...): a method fetched
# from the instance is a bound method that the binding library allocates without checking the
# allocation, so running out of memory at that very allocation crashes in the library, before
# the module is reached. The calls of the other rows bind their method before the failures.
def built_field_plan():
    inner = de.FieldPlan()
    de.FieldPlan.add(inner, "name", T.STR, 0, F.REQUIRED | F.TRIM, None, None, None, -1, 40)
    plan = de.FieldPlan()
    de.FieldPlan.add(plan, "id", T.INT, 0, F.REQUIRED, None, 1, None, -1, -1)
    de.FieldPlan.add(
        plan, "title", T.STR, 0, F.REQUIRED, None, None, None, 1, -1, pattern=re.compile(r"\w")
    )
    de.FieldPlan.add(plan, "kind", T.CHOICE, 0, 0, None, None, None, -1, -1, choices={"a"})
    de.FieldPlan.add(plan, "author", T.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=inner)
    return plan


def built_row_plan():
    plan = de.RowPlan()
    de.RowPlan.set_model(plan, Book, placeholder, "Book")
    for column in BOOK_COLUMNS:
        de.RowPlan.add(plan, *column)
    return plan


class Record:
    pass


def dumped():
    """What dump_json() writes: validated data, None and an instance."""
    import datetime

    validated = field_plan().execute(PAYLOAD)
    record = Record()
    record.__dict__.update(
        validated, born=datetime.datetime(2024, 2, 29, 1, 2, tzinfo=datetime.UTC)
    )
    return [validated, None, record]


ENTRIES = {
    "noop": Entry(lambda: de.noop),
    "uuid_from_string": Entry(
        lambda: lambda: de.uuid_from_string("12345678-1234-5678-1234-567812345678"), DECLINES
    ),
    "convert DATETIME": Entry(lambda: lambda: de.convert(T.DATETIME, "2024-05-06T07:08:09+02:00")),
    "convert DECIMAL": Entry(lambda: lambda: de.convert(T.DECIMAL, "12.50")),
    "convert JSON": Entry(lambda: lambda: de.convert(T.JSON, '{"a": [1, {"b": null}]}')),
    "convert BYTES": Entry(lambda: lambda: de.convert(T.BYTES, "héllo")),
    "TypeCodeValue": Entry(lambda: lambda: de.TypeCodeValue(T.DATE)),
    "ContainerKindValue": Entry(lambda: lambda: de.ContainerKindValue(K.LIST)),
    "FieldPlan() and add()": Entry(lambda: built_field_plan),
    "FieldPlan.execute": Entry(lambda: fresh(field_plan, "execute", PAYLOAD), DECLINES),
    "FieldPlan.execute declining": Entry(
        lambda: fresh(field_plan, "execute", {**PAYLOAD, "id": 0}), DECLINES
    ),
    "FieldPlan.execute wide": Entry(lambda: fresh(wide_plan, "execute", WIDE), DECLINES),
    "FieldPlan.execute wide DICT": Entry(
        lambda: fresh(dict_plan, "execute", {"d": WIDE}), DECLINES
    ),
    "FieldPlan.execute_json wide": Entry(
        lambda: fresh(wide_plan, "execute_json", json.dumps(WIDE)), DECLINES
    ),
    "FieldPlan.explain": Entry(
        lambda: fresh(field_plan, "explain", {**PAYLOAD, "id": 0}), EXPLAINS
    ),
    "FieldPlan.explain nested": Entry(
        lambda: fresh(field_plan, "explain", {**PAYLOAD, "author": {"name": 5}}), EXPLAINS
    ),
    "FieldPlan.execute_json": Entry(lambda: fresh(field_plan, "execute_json", BODY), DECLINES),
    "FieldPlan.execute_json bytes": Entry(
        lambda: fresh(field_plan, "execute_json", BODY.encode()), DECLINES
    ),
    "FieldPlan.execute_json items": Entry(
        lambda: fresh(order_plan, "execute_json", ORDER), DECLINES
    ),
    "FieldPlan.execute_json item blocks": Entry(
        lambda: fresh(tags_plan, "execute_json", TAGS), DECLINES
    ),
    "FieldPlan.execute_json members": Entry(
        lambda: fresh(keyed_plan, "execute_json", KEYED), DECLINES
    ),
    "FieldPlan.execute_json sparse": Entry(
        lambda: fresh(sparse_plan, "execute_json", SPARSE), DECLINES
    ),
    "FieldPlan.execute_json past the frames' bound": Entry(
        lambda: fresh(sparse_plan, "execute_json", PAST_BOUND), DECLINES
    ),
    "FieldPlan.execute_json texts": Entry(
        lambda: fresh(text_plan, "execute_json", TEXTS), DECLINES
    ),
    "FieldPlan.execute_json texts read": Entry(lambda: texts_read_each_call(), DECLINES),
    "FieldPlan.execute texts": Entry(
        lambda: fresh(text_plan, "execute", {"tone": "PLAIN", "kind": "a"}), DECLINES
    ),
    "FieldPlan.explain_json": Entry(
        lambda: fresh(field_plan, "explain_json", BODY.replace('"id": 3', '"id": "x"')), EXPLAINS
    ),
    "FieldPlan.check": Entry(lambda: fresh(messy_field_plan, "check")),
    "FieldPlan.check sound": Entry(lambda: fresh(field_plan, "check")),
    "FieldPlan.stats": Entry(lambda: fresh(field_plan, "stats")),
    "FieldPlan repr": Entry(lambda: fresh(field_plan, "__repr__")),
    "FieldPlan.dump_json": Entry(lambda: fresh(field_plan, "dump_json", dumped()), DECLINES),
    "FieldPlan.dump_json declining": Entry(
        lambda: fresh(field_plan, "dump_json", dumped() + [{"score": float("nan")}]), DECLINES
    ),
    "FieldPlan.explain_dump": Entry(
        lambda: fresh(field_plan, "explain_dump", dumped() + [{"score": float("nan")}]), EXPLAINS
    ),
    "RowPlan() set_model() add()": Entry(lambda: built_row_plan),
    "RowPlan.execute": Entry(
        lambda: fresh(row_plan, "execute", [dict(zip(KEYS, BOOK_ROW))] * 3),
        DECLINES,
        instances=True,
    ),
    "RowPlan.explain": Entry(
        lambda: fresh(row_plan, "explain", [dict(zip(KEYS, BOOK_ROW)), {"id": 1}]),
        EXPLAINS,
        instances=True,
    ),
    "RowPlan.execute_tuples": Entry(
        lambda: fresh(row_plan, "execute_tuples", [BOOK_ROW, list(BOOK_ROW)], columns=KEYS),
        DECLINES,
        instances=True,
    ),
    "RowPlan.explain_tuples": Entry(
        lambda: fresh(row_plan, "explain_tuples", [BOOK_ROW, BOOK_ROW[:3] + ("2024-02-30",)]),
        EXPLAINS,
        instances=True,
    ),
    "RowPlan.explain_tuples columns": Entry(
        lambda: fresh(row_plan, "explain_tuples", [BOOK_ROW], columns=KEYS[::-1]), EXPLAINS
    ),
    "RowPlan.keys": Entry(lambda: fresh(row_plan, "keys")),
    "RowPlan.check": Entry(lambda: fresh(messy_row_plan, "check")),
    "RowPlan.check sound": Entry(lambda: fresh(row_plan, "check")),
    "RowPlan.stats": Entry(lambda: fresh(row_plan, "stats")),
    "RowPlan repr": Entry(lambda: fresh(row_plan, "__repr__")),
}


# --- the sweep ----------------------------------------------------------------------------------


def canon(x):
    """What is compared of an answer: the values, whatever objects hold them."""
    if isinstance(x, (de.Decline, de.Finding)):
        return (type(x).__name__, x.reason, x.message)
    if isinstance(x, list):
        return [canon(v) for v in x]
    if isinstance(x, tuple):
        return tuple(canon(v) for v in x)
    if isinstance(x, dict):
        return {k: canon(v) for k, v in x.items()}
    if isinstance(x, (de.FieldPlan, de.RowPlan)):
        return (repr(x), len(x))
    if isinstance(x, Book):
        return ("Book", canon(vars(x)))
    return x


RAISED = ("raised MemoryError",)


class Python:
    """The interpreter's allocators: the nth allocation after arming fails."""

    counts = False

    @staticmethod
    def arm(n):
        _testcapi.set_nomemory(n, n + 1)

    @staticmethod
    def disarm():
        _testcapi.remove_mem_hooks()
        return None


class Cpp:
    """The module's operator new: the nth call after arming throws std::bad_alloc."""

    counts = True

    @staticmethod
    def arm(n):
        de._fail_new(n, n + 1)

    @staticmethod
    def disarm():
        return de._stop_failing_new()


SOURCES = {"python": Python, "cpp": Cpp}


def new_is_the_modules():
    """Whether the module's calls reach its own operator new: under the sanitizers, whose
    runtime is loaded first, they reach the sanitizer's, and nothing can be made to fail."""
    plan = de.RowPlan()
    plan.set_model(Book, placeholder, "Book")
    plan.add("k", "k", T.DATE, 0)
    explain = plan.explain_tuples
    de._fail_new(1 << 40)
    try:
        explain([("2024-02-30",)])
    finally:
        made = de._stop_failing_new()
    return made > 0


# The interpreter's allocators do not say how many allocations a call made: the sweep goes on
# until this many failures in a row changed nothing.
QUIET_RUN = 200
MOST = 3000
# Calls per allocation in the sweep that measures what is kept: a block kept per failed call then
# grows a round by at least 30 blocks per allocation, well above the interpreter's own noise.
LEAK_REPEAT = 30


def fail_once(call, source, n):
    # Armed inside the try: the failure may come before the call is made (the harness's own
    # allocations count too), and is then a MemoryError like any other.
    try:
        source.arm(n)
        got = call()
    except MemoryError:
        got = RAISED
    finally:
        # The one failing allocation may be the disarming's own: it is then made again.
        while True:
            try:
                made = source.disarm()
                break
            except MemoryError:
                pass
    return got, made


def sweep(entry, source, repeat=1):
    """Fails each allocation of the call in turn (`repeat` calls each); returns what was seen,
    by outcome."""
    call = entry.build()
    expected = canon(call())
    seen = {"answer": 0, "raised": 0, "declined": 0, "explained": 0}
    quiet = 0
    for n in range(MOST):
        for _ in range(repeat - 1):
            fail_once(call, source, n)
        got, made = fail_once(call, source, n)
        answered = got is not RAISED and canon(got) == expected
        if answered:
            seen["answer"] += 1
        elif got is RAISED:
            seen["raised"] += 1
        elif got is None and entry.may == DECLINES:
            seen["declined"] += 1
        elif isinstance(got, de.Decline) and entry.may == EXPLAINS:
            seen["explained"] += 1
            str(got), repr(got)
        else:
            pytest.fail(f"allocation {n}: {got!r}, not {expected!r}")
        assert sys.exc_info() == (None, None, None)
        del got
        if source.counts:
            if made <= n:
                break
        else:
            quiet = quiet + 1 if answered else 0
            if quiet >= QUIET_RUN:
                break
    else:
        pytest.fail(f"more than {MOST} allocations")
    # Once memory is back, the entry answers as before.
    assert canon(call()) == expected
    return seen


def sweep_without_leaks(name, source_name):
    entry, source = ENTRIES[name], SOURCES[source_name]
    seen = sweep(entry, source)
    if not COUNTS_BLOCKS or (entry.instances and sys.version_info >= (3, 13)):
        return seen
    # What the interpreter keeps once (interned names, caches of re and abc, what the failure
    # paths warm) is kept by now.
    call = entry.build()
    for _ in range(300):
        call()
    sweep(entry, source, repeat=LEAK_REPEAT)
    # The smallest growth of three rounds: a round may still warm something once, while what is
    # kept per failed call grows every round.
    rounds = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        again = sweep(entry, source, repeat=LEAK_REPEAT)
        gc.collect()
        failed = LEAK_REPEAT * (again["raised"] + again["declined"] + again["explained"])
        rounds.append((sys.getallocatedblocks() - before, failed))
    growth, failed_calls = min(rounds)
    # One block kept per failed call shows as a growth of at least the number of those calls.
    assert growth < max(120, failed_calls // 4), f"{growth} blocks kept over {failed_calls} calls"
    return seen


@pytest.mark.skipif(_testcapi is None, reason="needs the interpreter's _testcapi")
@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("name", list(ENTRIES))
def test_allocation_failure_at_every_allocation(name, source):
    if source == "cpp" and not new_is_the_modules():
        pytest.skip("operator new is the sanitizer runtime's in this process")
    seen = run_in_child(sweep_without_leaks, name, source, timeout=300)
    assert seen["answer"] > 0, seen


def test_every_entry_has_a_row():
    """Each method of the plans and each function of the module is swept."""
    covered = " ".join(ENTRIES)
    entries = [
        n
        for n, v in vars(de).items()
        if callable(v) and not isinstance(v, type) and not n.startswith("_")
    ]
    for cls in (de.FieldPlan, de.RowPlan):
        entries += [
            f"{cls.__name__}.{n}" for n in vars(cls) if not n.startswith("_") and n != "reset_stats"
        ]
    missing = [
        e for e in entries if e not in covered and e.split(".")[-1] not in ("add", "set_model")
    ]
    assert not missing, f"entries without a row in ENTRIES: {missing}"
