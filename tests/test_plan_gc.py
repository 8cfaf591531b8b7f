"""Plans take part in cyclic garbage collection.

A model class that keeps its own RowPlan, or a recursive schema whose FieldPlan nests itself,
makes a reference cycle through the plan; such cycles must be collected like any other.
"""

import gc
import weakref

import pytest
import surface
from field_plans import add
from helpers import assert_no_leak, finalisers_in_collected_cycles, in_child
from velmora import _dataengine as de

T = de.TypeCode


class Witness:
    """Something to hold a weak reference to, placed inside the cycle."""


def add_field(plan, name, code=T.STR, default=None, **kw):
    add(plan, name, code, default_value=default, **kw)


def model_keeps_its_plan():
    class Model:
        pass

    plan = de.RowPlan()
    plan.set_model(Model, Witness, "Model")
    plan.add("id", "id", T.INT, 0)
    Model.plan = plan
    Model.witness = Witness()
    return weakref.ref(Model.witness)


def placeholder_keeps_the_plan():
    witness = Witness()

    class Placeholder:
        def __call__(self, value, **kw):
            return value

    placeholder = Placeholder()
    plan = de.RowPlan()
    plan.set_model(Witness, placeholder, "Model")
    placeholder.plan = plan
    placeholder.witness = witness
    return weakref.ref(witness)


def model_name_keeps_the_plan():
    witness = Witness()
    plan = de.RowPlan()
    plan.set_model(Witness, Witness, witness)
    witness.plan = plan
    return weakref.ref(witness)


def schema_nests_itself():
    plan = de.FieldPlan()
    add_field(plan, "replies", T.NESTED, nested_plan=plan)
    witness = Witness()
    add_field(plan, "x", default=witness)
    return weakref.ref(witness)


def schemas_nest_each_other():
    a, b = de.FieldPlan(), de.FieldPlan()
    add_field(a, "b", T.NESTED, nested_plan=b)
    add_field(b, "a", T.NESTED, nested_plan=a)
    witness = Witness()
    add_field(b, "w", default=witness)
    return weakref.ref(witness)


# Every object that add() stores, by its object parameters (the name is hashed, so a dict cannot
# be one; nested_plan must be a plan, and nesting has cycle tests of its own above).
HELD = [
    p.name
    for p in surface.entry("FieldPlan.add").params
    if not p.is_int and p.name not in ("name", "nested_plan")
]


@pytest.mark.parametrize("constraint", HELD)
def test_every_field_reference_is_seen_by_the_collector(constraint):
    def build():
        plan = de.FieldPlan()
        witness = Witness()
        holder = {"plan": plan, "witness": witness}
        add(plan, "f", T.STR, **{constraint: holder})
        return weakref.ref(witness)

    ref = build()
    gc.collect()
    assert ref() is None


CYCLES = [
    model_keeps_its_plan,
    placeholder_keeps_the_plan,
    model_name_keeps_the_plan,
    schema_nests_itself,
    schemas_nest_each_other,
]


@pytest.mark.parametrize("make", CYCLES, ids=lambda f: f.__name__)
def test_cycle_through_a_plan_is_collected(make):
    ref = make()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "make",
    [schema_nests_itself, schemas_nest_each_other, model_name_keeps_the_plan],
    ids=lambda f: f.__name__,
)
def test_collected_cycles_leave_nothing_behind(make):
    # The measurement collects before it counts, so each round's cycles must all be freed.
    assert_no_leak(make, calls=500)


@pytest.mark.parametrize("cls", [de.RowPlan, de.FieldPlan])
def test_plans_are_tracked_and_subclasses_too(cls):
    class Sub(cls):
        pass

    assert gc.is_tracked(cls()) and gc.is_tracked(Sub())


def test_plans_still_work_after_their_referents_are_visited():
    # gc.get_referents goes through the same traversal the collector uses.
    plan = de.FieldPlan()
    add_field(plan, "a", default="d")
    assert "a" in gc.get_referents(plan) and "d" in gc.get_referents(plan)
    rp = de.RowPlan()
    rp.set_model(Witness, len, "M")
    rp.add("k", "a", T.INT, 0)
    refs = gc.get_referents(rp)
    assert Witness in refs and len in refs and "k" in refs
    assert plan.execute({"a": "x"}) == {"a": "x"}


@in_child
def test_finalisers_inside_a_collected_cycle_may_use_the_plans():
    # While the collector clears a cycle, finalisers of its objects can still reach the plans:
    # they must find them empty or intact, never half released.
    seen = []

    def use(fp, rp):
        for plan in (fp, rp):
            try:
                seen.append(len(plan))
                if isinstance(plan, de.FieldPlan):
                    plan.execute({"a": "x", "n": {"a": "y"}})
                    plan.add("late", T.STR, 0, 0, None, None, None, -1, -1)
                else:
                    plan.execute([{"k": 1}])
                    plan.add("late", "late", T.INT, 0)
            except Exception as exc:
                seen.append(type(exc).__name__)

    assert finalisers_in_collected_cycles(use), "finalisers never ran"
    assert seen
