"""stats() and reset_stats(): every execute() call counted once, by outcome, exactly, also when
callbacks re-enter the plan or let other threads use it; explain() is not counted."""

import sys
import threading
import time

import pytest
from helpers import in_child
from velmora import _dataengine as de

T, K, F = de.TypeCode, de.ContainerKind, de.FieldFlags
FK = de.ColumnFlags.FK_WRAP


def stats(calls=0, handled=0, raised=0, **declined):
    return {"calls": calls, "handled": handled, "declined": declined, "raised": raised}


class Model:
    pass


def placeholder(value, field_name, owner_model_name):
    if value == "stop":
        raise KeyboardInterrupt  # a stop request: the call raises rather than declining
    return value


def rows_plan(related=placeholder, model=Model):
    plan = de.RowPlan()
    plan.set_model(model, related, "Book")
    plan.add("id", "id", T.INT, 0)
    plan.add("author", "author", T.STR, FK)
    return plan


def fields_plan():
    plan = de.FieldPlan()
    plan.add("n", T.INT, K.NONE, F.REQUIRED, None, 0, None, -1, -1)
    plan.add("m", T.INT, K.NONE, 0, None, "0", None, -1, -1)  # a str bound: comparing raises
    return plan


GOOD_ROW = {"id": 1, "author": "a"}
ROW_CALLS = [
    ([], None),
    ([GOOD_ROW] * 3, None),
    (({"id": 1},), "NOT_A_LIST"),
    ([GOOD_ROW, {"id": 2}], "MISSING_KEY"),
    ([{"id": 1, "author": "stop"}], KeyboardInterrupt),
    ([GOOD_ROW, 5], "NOT_A_DICT"),
    ([{"id": 1, "author": "a"}, {"author": "a"}], "MISSING_KEY"),
]
FIELD_CALLS = [
    ({"n": 1}, None),
    ({"n": "x"}, "PARSER_REJECTED"),
    ({}, "MISSING_KEY"),
    ({"n": 1, "m": 1}, TypeError),
    ([], "NOT_A_DICT"),
    ({"n": -1}, "MIN_VALUE"),
    ({"n": "2"}, None),
]


def call(fn):
    try:
        return fn()
    except (Exception, KeyboardInterrupt) as e:
        return e


def expected_after(calls, times=1):
    out = stats()
    for _arg, outcome in calls:
        out["calls"] += times
        if outcome is None:
            out["handled"] += times
        elif isinstance(outcome, str):
            out["declined"][outcome] = out["declined"].get(outcome, 0) + times
        else:
            out["raised"] += times
    return out


PLANS = [
    pytest.param(rows_plan, ROW_CALLS, id="RowPlan"),
    pytest.param(fields_plan, FIELD_CALLS, id="FieldPlan"),
]


@pytest.mark.parametrize("make, calls", PLANS)
def test_stats_count_every_execute_by_outcome(make, calls):
    plan = make()
    assert plan.stats() == stats()
    for _ in range(3):
        for arg, outcome in calls:
            result = call(lambda: plan.execute(arg))
            if isinstance(outcome, type):
                assert type(result) is outcome
            else:
                assert (result is None) == isinstance(outcome, str)
    assert plan.stats() == expected_after(calls, times=3)


@pytest.mark.parametrize("make, calls", PLANS)
def test_explain_is_not_counted(make, calls):
    plan = make()
    for arg, _outcome in calls:
        call(lambda: plan.explain(arg))
    assert plan.stats() == stats()
    for arg, _outcome in calls:
        call(lambda: plan.execute(arg))
        call(lambda: plan.explain(arg))
    assert plan.stats() == expected_after(calls)


@pytest.mark.parametrize("make, calls", PLANS)
def test_reset_stats_zeroes_and_counting_goes_on(make, calls):
    plan = make()
    for arg, _outcome in calls:
        call(lambda: plan.execute(arg))
    assert plan.reset_stats() is None
    assert plan.stats() == stats()
    for arg, _outcome in calls:
        call(lambda: plan.execute(arg))
    assert plan.stats() == expected_after(calls)


def test_calls_refused_by_the_binding_are_not_counted():
    # They never reach the plan: the arguments are refused before it runs.
    for plan in (rows_plan(), fields_plan()):
        with pytest.raises(TypeError):
            plan.execute(None)
        with pytest.raises(TypeError):
            plan.execute()
        assert plan.stats() == stats()


def test_stats_are_per_plan_and_a_new_dict_each_time():
    a, b = fields_plan(), fields_plan()
    a.execute({"n": 1})
    first = a.stats()
    first["calls"] = 99
    first["declined"]["X"] = 1
    assert a.stats() == stats(1, 1) and b.stats() == stats()
    assert a.stats() is not a.stats()


def test_a_nested_plan_counts_only_its_own_calls():
    inner = de.FieldPlan()
    inner.add("x", T.INT, K.NONE, F.REQUIRED, None, None, None, -1, -1)
    outer = de.FieldPlan()
    outer.add("child", T.NESTED, K.LIST, 0, None, None, None, -1, -1, nested_plan=inner)
    outer.execute({"child": [{"x": 1}, {"x": 2}]})
    outer.execute({"child": [{"x": "?"}]})
    assert outer.stats() == stats(2, 1, PARSER_REJECTED=1)
    assert inner.stats() == stats()


def test_reentrant_calls_count_once_each():
    seen = []

    def related(value, field_name, owner_model_name):
        if value == "reenter":
            # Inner calls of the same plan, while the outer one is still running.
            seen.append(plan.stats())
            plan.execute([{"id": 1, "author": "a"}])  # handled
            plan.execute(({"id": 1},))  # declined
            plan.explain([{"id": 2}])  # not counted
            seen.append(plan.stats())
        return value

    plan = rows_plan(related=related)
    plan.execute([{"id": 1, "author": "reenter"}])
    plan.execute([{"id": 1, "author": "reenter"}, {"id": 2}])
    plan.explain([{"id": 1, "author": "reenter"}])  # its inner calls count, it does not
    assert seen[0] == stats()
    assert seen[1] == stats(2, 1, NOT_A_LIST=1)
    assert seen[3] == stats(5, 3, NOT_A_LIST=2)  # the first outer call has ended
    assert plan.stats() == stats(8, 4, NOT_A_LIST=3, MISSING_KEY=1)


def test_reset_stats_from_a_callback_keeps_the_call_that_is_running():
    plan = de.FieldPlan()

    class Resetting:
        def search(self, text):
            plan.reset_stats()
            return text

    plan.add("s", T.STR, K.NONE, 0, None, None, None, -1, -1, pattern=Resetting())
    plan.execute({})
    plan.execute({"s": "x"})  # resets while it runs, then counts itself
    assert plan.stats() == stats(1, 1)


def test_a_reentrant_field_plan_counts_its_inner_calls():
    plan = de.FieldPlan()

    class Reentering:
        def search(self, text):
            if text == "outer":
                plan.execute({"s": "inner"})
                plan.execute({"s": ""})
            return text

    plan.add("s", T.STR, K.NONE, F.REQUIRED, None, None, None, -1, -1, pattern=Reentering())
    assert plan.execute({"s": "outer"}) == {"s": "outer"}
    assert plan.stats() == stats(3, 2, BLANK=1)


@pytest.mark.quiet
@in_child(timeout=300)
def test_threads_sharing_a_plan_get_exact_counts():
    FK = de.ColumnFlags.FK_WRAP
    THREADS, ROUNDS = 8, 300
    sys.setswitchinterval(1e-6)

    class Model:
        def __new__(cls):
            time.sleep(0)  # lets the other threads in, mid-batch
            return object.__new__(cls)

    def related(value, field_name, owner_model_name):
        time.sleep(0)
        if value == "refuse":
            raise LookupError(value)
        return value

    rows = de.RowPlan()
    rows.set_model(Model, related, "Model")
    rows.add("id", "id", T.INT, 0)
    rows.add("author", "author", T.STR, FK)

    class Slow:
        def search(self, text):
            time.sleep(0)
            return None if text == "miss" else text

    fields = de.FieldPlan()
    fields.add("s", T.STR, K.NONE, F.REQUIRED, None, None, None, -1, -1, pattern=Slow())
    fields.add("n", T.INT, K.NONE, 0, None, None, "9", -1, -1)  # comparing with "9" raises

    ok = [{"id": 1, "author": "a"}, {"id": 2, "author": "b"}]
    ROW_CALLS = [ok, ok + [{"id": 3, "author": "refuse"}], ok + [{"id": 3}], (ok[0],)]
    FIELD_CALLS = [{"s": "a"}, {"s": "miss"}, {"s": "a", "n": 1}, {}]
    errors = []
    start = threading.Barrier(THREADS)

    def work(k):
        try:
            start.wait()
            for i in range(ROUNDS):
                rows.execute(ROW_CALLS[(i + k) % 4])
                rows.explain(ROW_CALLS[(i + k) % 4])
                try:
                    fields.execute(FIELD_CALLS[(i + k) % 4])
                except TypeError:
                    pass
                fields.explain({"s": "miss"})
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    quarter = THREADS * ROUNDS // 4
    assert rows.stats() == {
        "calls": 4 * quarter,
        "handled": quarter,
        "raised": 0,
        "declined": {"PLACEHOLDER_RAISED": quarter, "MISSING_KEY": quarter, "NOT_A_LIST": quarter},
    }, rows.stats()
    assert fields.stats() == {
        "calls": 4 * quarter,
        "handled": quarter,
        "raised": quarter,
        "declined": {"PATTERN": quarter, "MISSING_KEY": quarter},
    }, fields.stats()
