"""Eight threads sharing plans whose callbacks let other threads run (time.sleep(0), Python-level
parsers and constructors) get exactly the results one thread gets, and nothing crashes."""

import decimal
import re
import sys
import threading
import time

import pytest
from helpers import in_child
from velmora import _dataengine as de

# How the threads interleave is what is tested, so no other test's process competes with them.
pytestmark = pytest.mark.quiet


@in_child(timeout=300)
def test_eight_threads_get_what_one_thread_gets():

    T, FK = de.TypeCode, de.ColumnFlags.FK_WRAP
    THREADS, ROUNDS = 8, 40
    sys.setswitchinterval(1e-6)  # hand the lock over as often as the interpreter allows

    def yield_now():
        time.sleep(0)  # releases the interpreter lock

    class Model:
        def __new__(cls):
            yield_now()
            return object.__new__(cls)

    def placeholder(value, field_name, owner_model_name):
        yield_now()
        if value == 13:
            raise LookupError("unlucky")
        return ("ref", value, field_name, owner_model_name)

    rows_plan = de.RowPlan()
    rows_plan.set_model(Model, placeholder, "Model")
    for key, attr, code, flags in [
        ("id", "id", T.INT, 0),
        ("author", "author", T.INT, FK),
        ("when", "when", T.DATETIME, 0),
        ("price", "price", T.DECIMAL, 0),
        ("ref", "ref", T.UUID, 0),
        ("doc", "doc", T.JSON, 0),
        ("id", "editor", T.INT, FK),
    ]:
        rows_plan.add(key, attr, code, flags)

    def row(i):
        return {
            "id": i,
            "author": i % 17,
            "when": "2024-01-%02dT10:00:00" % (i % 28 + 1),
            "price": "%d.%02d" % (i, i % 100),
            "doc": '{"n": %d}' % i,
            # Not canonical text: the UUID constructor, Python code, builds it.
            "ref": "{%032x}" % (i * 7919) if i % 2 else "%032x" % i,
        }

    BATCHES = [
        [row(i + j) for j in range(n)]
        for i, n in [(0, 0), (1, 1), (2, 5), (10, 4), (20, 3), (30, 8)]
    ]
    BATCHES.append([row(1), {"id": 1}])  # declined: missing keys
    BATCHES.append([row(1), row(1)])  # the same dict twice

    class Slow:
        # A pattern object whose search runs Python code and lets other threads in.
        def __init__(self, pattern):
            self.pattern = re.compile(pattern)

        def search(self, s):
            yield_now()
            return self.pattern.search(s)

    class Meta(type):
        def __instancecheck__(cls, obj):
            yield_now()
            return type(obj) is Level

    class Level(metaclass=Meta):
        pass

    item = de.FieldPlan()
    item.add("sku", T.STR, 0, 1, None, None, None, 1, 8, pattern=Slow(r"^[a-z]+\d*$"))
    item.add("qty", T.INT, 0, 1, None, 1, 100, -1, -1)
    payload_plan = de.FieldPlan()
    payload_plan.add("name", T.STR, 0, 17, None, None, None, 1, 20, pattern=Slow(r"\w"))
    payload_plan.add("age", T.INT, 0, 0, None, 0, 150, -1, -1, multiple_of=1)
    payload_plan.add(
        "level",
        T.ENUM,
        0,
        4,
        "low",
        None,
        None,
        -1,
        -1,
        enum_cls=Level,
        enum_by_value={1: "low", 2: "high"},
        enum_by_name={"low": "low"},
    )
    payload_plan.add("items", T.NESTED, 1, 0, None, None, None, -1, -1, nested_plan=item)
    payload_plan.add("when", T.DATE, 0, 2, None, None, None, -1, -1)
    payload_plan.add(
        "cost",
        T.DECIMAL,
        0,
        0,
        None,
        decimal.Decimal(0),
        None,
        -1,
        -1,
        max_digits=6,
        decimal_places=2,
    )
    payload_plan.add("tags", T.STR, 2, 0, None, None, None, -1, -1, min_items=1)

    PAYLOADS = [
        {
            "name": "ann",
            "age": 30,
            "items": [{"sku": "ab1", "qty": 2}],
            "when": "2024-02-29",
            "cost": "12.50",
            "tags": ["a", "b", "a"],
        },
        {"name": "bob", "age": "41", "level": 2, "items": [], "cost": 3, "tags": ("x",)},
        {
            "name": "cy",
            "age": 7.0,
            "level": "low",
            "items": [{"sku": "zz", "qty": 100}] * 3,
            "tags": ["t"],
        },
        {"name": "dee", "age": 200, "items": [], "tags": ["t"]},  # declined: age above the bound
        {"name": "eve", "age": 1, "items": [{"sku": "NO", "qty": 1}], "tags": ["t"]},  # declined
        {"name": " pad", "items": [], "tags": ["t"]},  # declined: trimmed text needed
        {"name": "fay", "age": 5, "items": [{"sku": "ok", "qty": "x"}], "tags": ["t"]},
        {"name": "gus", "age": 5, "items": [], "cost": "1.234", "tags": ["t"]},  # declined
    ]
    CONVERTS = [(T.UUID, "%08x-%04x-%04x-%04x-%012x" % (i, i, i, i, i)) for i in range(4)]
    CONVERTS += [(T.UUID, "{%032x}" % 5), (T.DECIMAL, 0.1), (T.DATE, "2024-01-0x"), (T.JSON, "[1")]

    def normal(outcome):
        # Instances compare by their contents; everything else by repr.
        kind, value = outcome
        if kind == "value" and type(value) is list:
            return kind, [
                (type(o).__name__, sorted((k, repr(v)) for k, v in vars(o).items())) for o in value
            ]
        return kind, repr(value)

    entered, overlapped = [0], [0]

    def run(fn, arg):
        first = entered[0]
        entered[0] += 1
        try:
            return normal(("value", fn(arg)))
        except Exception as e:
            return normal(("raise", type(e).__name__))
        finally:
            if entered[0] - first > 1:  # another thread started a call while this one ran
                overlapped[0] += 1

    WORK = (
        [(rows_plan.execute, b) for b in BATCHES]
        + [(payload_plan.execute, p) for p in PAYLOADS]
        + [(lambda a: de.convert(*a), c) for c in CONVERTS]
    )
    expected = [run(fn, arg) for fn, arg in WORK]
    assert {kind for kind, _ in expected} == {"value", "raise"}
    assert sum(v == repr(None) for _, v in expected) >= 6, expected  # declines are in the mix

    mismatches, start = [], threading.Barrier(THREADS)

    def worker(t):
        order = list(range(len(WORK)))
        start.wait()
        for r in range(ROUNDS):
            # Each thread walks the work in its own order, so different calls overlap.
            for i in order[t % len(order) :] + order[: t % len(order)]:
                got = run(*WORK[i])
                if got != expected[i]:
                    mismatches.append((t, r, i, got, expected[i]))
            order.reverse()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not mismatches, mismatches[:3]
    assert overlapped[0] > ROUNDS, overlapped  # the calls really did run interleaved
    assert len(rows_plan) == 7 and len(payload_plan) == 7 and len(item) == 2
