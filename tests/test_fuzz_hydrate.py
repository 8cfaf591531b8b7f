"""Differential fuzzing of RowPlan hydration against the reference model: random plans (model
classes, placeholders, columns with any code and flags) over random row batches."""

import abc
import collections

import model
import pytest
from fuzzing import (
    FUZZ,
    Instance,
    Row,
    assert_same_explanation,
    assert_same_outcome,
    fuzz_settings,
    model_outcome,
    native_outcome,
    reachable_ids,
    same,
    values,
    values_for,
)
from hypothesis import event, given
from hypothesis import strategies as st
from velmora import _dataengine as de


class Plain(Instance):
    pass


class WithInit(Instance):
    def __init__(self):
        raise AssertionError("__init__ must not run")


class SeededNew(Instance):
    def __new__(cls):
        self = super().__new__(cls)
        self.__dict__["seeded"] = "by __new__"
        return self


class ReadOnlyOriginal(Instance):
    @property
    def _original_values(self):
        return {}


class PickySetattr(Instance):
    def __setattr__(self, name, value):
        if not value:
            raise ValueError("empty snapshot refused")
        super().__setattr__(name, value)


class SlotsOnly:
    __slots__ = ("a",)


class NewRaises(Instance):
    def __new__(cls):
        raise ValueError("no instance")


class Abstract(Instance, abc.ABC):
    @abc.abstractmethod
    def save(self):
        pass


class DictModel(dict, Instance):
    pass


class SlotsAndDict(Instance):
    __slots__ = ("a", "__dict__")


class NewReturnsOther(Instance):
    def __new__(cls):
        return Plain()


class NewReturnsClass(Instance):
    def __new__(cls):
        return Plain


class NewReturnsInt(Instance):
    def __new__(cls):
        return 5


MODELS = [
    Plain,
    Plain,
    Plain,
    WithInit,
    SeededNew,
    ReadOnlyOriginal,
    PickySetattr,
    SlotsOnly,
    NewRaises,
    42,
    Abstract,
    DictModel,
    SlotsAndDict,
    NewReturnsOther,
    NewReturnsClass,
    NewReturnsInt,
]
KEYS = ["id", "a", "b", "c", 1, ("t", 1)]
ATTRS = ["id", "a", "b", "x", "seeded", "_original_values", 2]
codes = st.one_of(
    st.integers(0, 11),
    st.integers(0, 11),
    st.sampled_from([12, 14, 17, 18, 255]),
    st.integers(0, 255),
    st.integers(-(2**31), 2**31 - 1),
)
flags = st.one_of(st.sampled_from([0, 0, 1, 2, 3]), st.integers(0, 255))


def placeholder(kind, log):
    if kind == "not-callable":
        return 42

    def related_not_loaded(value, field_name, owner_model_name):
        log.append((value, field_name, owner_model_name))
        if kind == "raise-on-str" and isinstance(value, str):
            raise LookupError(field_name)
        return ("ref", value, field_name)

    return related_not_loaded


@st.composite
def batches(draw):
    """A plan's columns and binding, and one batch of rows given both ways: as dicts, and as the
    driver's tuples or lists of the same values in column order."""
    columns = draw(
        st.lists(st.tuples(st.sampled_from(KEYS), st.sampled_from(ATTRS), codes, flags), max_size=5)
    )
    binding = None
    if draw(st.integers(0, 19)):
        binding = (
            draw(st.sampled_from(MODELS)),
            draw(st.sampled_from(["record", "record", "raise-on-str", "not-callable"])),
            draw(st.sampled_from(["Book", 42, ("owner",)])),
        )

    def positional(draw, content):
        if not draw(st.integers(0, 24)):
            return content  # a dict where tuples are expected
        items = []
        for key, _attr, _code, _flags in columns:
            if key not in content:
                break  # a short row: the columns from here on have no value
            items.append(content[key])
        if not draw(st.integers(0, 9)):
            items.append(draw(values))  # a value that no column reads
        return draw(st.sampled_from([tuple, tuple, list]))(items)

    @st.composite
    def rows(draw):
        if not draw(st.integers(0, 24)):
            junk = draw(st.sampled_from([5, None, "row", [1], ()]))
            return junk, junk
        content = {}
        for key, _attr, code, _flags in columns:
            if draw(st.integers(0, 11)):
                content[key] = (
                    None if not draw(st.integers(0, 6)) else draw(values_for(code & 0xFF))
                )
        if draw(st.booleans()):
            content.update(draw(st.dictionaries(st.sampled_from(KEYS), values, max_size=2)))
        shape = draw(st.sampled_from([dict, dict, dict, Row, collections.OrderedDict]))
        return shape(content), positional(draw, content)

    pairs = draw(st.lists(rows(), max_size=4))
    if pairs and not draw(st.integers(0, 9)):
        pairs.append(pairs[0])  # the same row twice
    batch, tuple_batch = [row for row, _ in pairs], [items for _, items in pairs]
    if not draw(st.integers(0, 19)):
        kind = draw(st.sampled_from([tuple, iter, type("Rows", (list,), {})]))
        batch, tuple_batch = kind(batch), kind(tuple_batch)
    # The names a cursor would give the items: mostly the plan's keys, sometimes not quite.
    keys = [key for key, *_ in columns]
    names = draw(
        st.sampled_from(
            [None, None, keys, tuple(keys), keys[::-1], keys[:-1], keys + ["extra"], ["id"]]
        )
    )
    return columns, binding, batch, tuple_batch, names


def build(plan, columns, binding, log):
    if binding is not None:
        model_cls, kind, name = binding
        plan.set_model(model_cls, placeholder(kind, log), name)
    for column in columns:
        plan.add(*column)
    return plan


def run_both(columns, binding, rows, method, explain, names=None):
    """The native plan's and the model's outcome of one method, with their placeholder calls; the
    native explanation is checked against both."""
    native_log, model_log = [], []
    native_plan = build(de.RowPlan(), columns, binding, native_log)
    model_plan = build(model.RowPlanModel(), columns, binding, model_log)
    assert native_plan.keys() == model_plan.keys()
    names = {} if names is None else {"columns": names}

    native = native_outcome(lambda: getattr(native_plan, method)(rows, **names))
    expected = model_outcome(lambda: getattr(model_plan, method)(rows, **names))
    assert_same_outcome(native, expected, reachable_ids(rows))
    same(native_log, model_log, path="placeholder calls")
    # explain() runs the same batch again: the same placeholder calls, and why it declined.
    calls = len(native_log)
    assert_same_explanation(
        lambda: getattr(native_plan, explain)(rows, **names), native, expected, rows=True
    )
    same(native_log[calls:], native_log[:calls], path=f"placeholder calls of {explain}()")
    if expected[0] == "none":
        event(f"{method} declined: {model.R(expected[1].reason).name}")
    if native[0] == "value":
        for instance in native[1]:
            own, snapshot = vars(instance), instance._original_values
            # The snapshot itself replaces a column stored under its own name.
            assert all(
                own[attr] is snapshot[attr] for attr in snapshot if attr != "_original_values"
            )
    return native, native_log[:calls]


def is_positional(row, width):
    return type(row) in (tuple, list) and len(row) <= width


def check(columns, binding, rows, tuple_rows, names=None):
    native, _ = run_both(columns, binding, rows, "execute", "explain")
    from_tuples, tuple_log = run_both(
        columns, binding, tuple_rows, "execute_tuples", "explain_tuples"
    )
    if names is not None:
        # Names that are the keys change nothing; any others decline before a row is read.
        named, _ = run_both(columns, binding, tuple_rows, "execute_tuples", "explain_tuples", names)
        if list(names) == [key for key, *_ in columns]:
            assert named[0] == from_tuples[0]
        else:
            assert named == ("none",)
    # With one column per key, tuples hydrate exactly as the dicts zipped from them.
    keys = [key for key, *_ in columns]
    if (
        len(set(keys)) == len(keys)
        and type(tuple_rows) is list
        and all(is_positional(row, len(keys)) for row in tuple_rows)
    ):
        log = []
        plan = build(de.RowPlan(), columns, binding, log)
        zipped = [dict(zip(keys, row)) for row in tuple_rows]
        as_dicts = native_outcome(lambda: plan.execute(zipped))
        assert_same_outcome(from_tuples, as_dicts, reachable_ids(tuple_rows))
        same(tuple_log, log, path="placeholder calls of execute_tuples() and execute()")
        event("tuples compared with zipped dicts")
    return native


@fuzz_settings(500)
@given(batches())
def test_hydration_agrees_with_the_model(case):
    event(f"outcome: {check(*case)[0]}")


@pytest.mark.parametrize("code", list(range(12)) + [14, 18, 255])
@FUZZ
@given(data=st.data(), flags=st.sampled_from([0, 1, 2, 3]))
def test_each_code_hydrates_like_the_model(code, data, flags):
    values = data.draw(st.lists(values_for(code) | st.none(), min_size=1, max_size=3))
    rows = [{"v": v} for v in values]
    check([("v", "v", code, flags)], (Plain, "record", "Book"), rows, [(v,) for v in values])
