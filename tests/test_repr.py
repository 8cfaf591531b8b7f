"""Plans describe themselves: repr() names the bound model and counts the entries. Describing a
plan runs no Python code, whatever the plan holds."""

import re

import pytest
from helpers import assert_no_leak, finalisers_in_collected_cycles, in_child
from velmora import _dataengine as de

T = de.TypeCode


class Book:
    pass


class Library:
    class Book:
        pass


def row_plan(model=None, columns=0, name="Book"):
    plan = de.RowPlan()
    if model is not None:
        plan.set_model(model, len, name)
    for i in range(columns):
        plan.add(f"c{i}", f"c{i}", T.INT, 0)
    return plan


def field_plan(fields):
    plan = de.FieldPlan()
    for i in range(fields):
        plan.add(f"f{i}", T.STR, 0, 0, None, None, None, -1, -1)
    return plan


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: row_plan(), "<RowPlan (unbound): 0 columns>"),
        (lambda: row_plan(columns=2), "<RowPlan (unbound): 2 columns>"),
        (lambda: row_plan(Book, 1), "<RowPlan Book: 1 column>"),
        (lambda: row_plan(Book, 4), "<RowPlan Book: 4 columns>"),
        # The class's qualified name, whatever name the framework passes along.
        (lambda: row_plan(Library.Book, 3, name="Book"), "<RowPlan Library.Book: 3 columns>"),
        (lambda: row_plan(Book, 2, name=42), "<RowPlan Book: 2 columns>"),
        (lambda: field_plan(0), "<FieldPlan: 0 fields>"),
        (lambda: field_plan(1), "<FieldPlan: 1 field>"),
        (lambda: field_plan(13), "<FieldPlan: 13 fields>"),
    ],
    ids=[
        "unbound",
        "unbound-columns",
        "one-column",
        "columns",
        "nested-class",
        "odd-name",
        "no-fields",
        "one-field",
        "fields",
    ],
)
def test_repr(make, text):
    plan = make()
    assert repr(plan) == text
    assert str(plan) == text


def test_repr_names_the_subclass():
    class AuditedRows(de.RowPlan):
        pass

    class AuditedFields(de.FieldPlan):
        pass

    where = "test_repr_names_the_subclass.<locals>"
    assert repr(AuditedRows()) == f"<{where}.AuditedRows (unbound): 0 columns>"
    assert repr(AuditedFields()) == f"<{where}.AuditedFields: 0 fields>"


@pytest.mark.parametrize("cls", [de.FieldPlan, de.RowPlan], ids=lambda c: c.__name__)
def test_repr_of_an_instance_never_initialised(cls):
    assert repr(cls.__new__(cls)) == f"<{cls.__name__} (not initialised)>"


def test_repr_runs_no_python_code_of_the_model():
    calls = []

    class Meta(type):
        # Every attribute looked up on the model class is recorded: __qualname__ and __name__
        # included.
        def __getattribute__(cls, name):
            if name != "__new__":
                calls.append(name)
            return super().__getattribute__(name)

    class Odd(metaclass=Meta):
        pass

    class Name(str):
        def __str__(self):
            calls.append("__str__")
            raise RuntimeError("no text")

    plan = row_plan(Odd, 1, name=Name("Odd"))
    qualname = type.__dict__["__qualname__"].__get__(Odd)
    calls.clear()
    assert repr(plan) == f"<RowPlan {qualname}: 1 column>"
    assert calls == []


def test_repr_follows_a_renamed_class():
    class Renamed:
        pass

    Renamed.__qualname__ = "Some.Other\nName"
    assert repr(row_plan(Renamed, 1)) == "<RowPlan Some.Other\nName: 1 column>"


class Factory:
    """A model that is not a class: set_model only needs something with __new__."""

    def __new__(cls, *args):
        return super().__new__(cls)


def test_repr_of_a_model_that_is_not_a_class():
    model = Factory()
    assert repr(row_plan(model, 1, name="Made")) == "<RowPlan Made: 1 column>"
    assert repr(row_plan(model, 1, name=7)) == "<RowPlan (a Factory model): 1 column>"


def test_repr_after_a_failed_set_model():
    class NoNew(type):
        def __getattribute__(cls, name):
            if name == "__new__":
                raise LookupError("no constructor")
            return super().__getattribute__(name)

    plan = row_plan(columns=1)
    with pytest.raises(LookupError):
        plan.set_model(NoNew("Broken", (), {}), len, "Broken")
    assert repr(plan) == "<RowPlan (unbound): 1 column>"


def test_repr_keeps_nothing():
    plans = [row_plan(), row_plan(Book, 2), row_plan(Factory(), 1, name=7), field_plan(3)]
    assert_no_leak(lambda: [repr(p) for p in plans])


@in_child
def test_repr_inside_a_collected_cycle():
    # Finalisers of a cycle's objects may describe its plans while the collector clears them.
    seen = []

    def use(fp, rp):
        seen.append(repr(rp))
        seen.append(repr(fp))

    assert finalisers_in_collected_cycles(use), "finalisers never ran"
    forms = set(seen)
    allowed = re.compile(
        r"<RowPlan ((?:[\w.<>]+\.)?User: 1 column|\(unbound\): 0 columns)>|<FieldPlan: [02] fields>"
    )
    assert forms and all(allowed.fullmatch(f) for f in forms), forms
