"""How explain() and check() show names, keys and values whose own code fails.

One rule everywhere a message shows an object: an ordinary exception of the object's __str__ or
__repr__ is dropped and the object is shown another way (its repr, then its type); a stop request
(KeyboardInterrupt, SystemExit, ...) or a MemoryError reaches the caller, the very object raised,
and no message is made.
"""

import enum
import sys

import pytest
from helpers import in_child
from velmora import _dataengine as de

try:
    import _testcapi  # allocation failure on demand: set_nomemory()
except ImportError:
    _testcapi = None

T, K, F = de.TypeCode, de.ContainerKind, de.FieldFlags
needs_testcapi = pytest.mark.skipif(_testcapi is None, reason="needs the interpreter's _testcapi")


class Halt(BaseException):
    """Stands for whatever a framework derives from BaseException."""


class Name:
    """A name or key that looks up as the str `text`, and whose __str__ and/or __repr__ raise."""

    raising: tuple = ()
    error: type = ValueError

    def __init__(self, text, raising, error):
        self.text, self.raising, self.error = text, raising, error
        self.raised = []

    def _fail(self, method):
        if method in self.raising:
            self.raised.append(self.error(f"{method} of {self.text}"))
            raise self.raised[-1]

    def __str__(self):
        self._fail("str")
        return self.text

    def __repr__(self):
        self._fail("repr")
        return f"Name({self.text!r})"

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text


def shown(name, message):
    """message(), with the name disarmed afterwards: a failing test's report reprs it."""
    try:
        return message()
    finally:
        name.raising = ()


def field(plan, name, code, min_length=-1, max_length=-1, **kw):
    plan.add(name, code, K.NONE, F.REQUIRED, None, None, None, min_length, max_length, **kw)


# Each surface: how it uses the name (str, repr), and a call that shows it in a message, which
# returns that message.
def explain_field_name(name):
    plan = de.FieldPlan()
    field(plan, name, T.INT)
    return lambda: plan.explain({"f": "not an int"}).message


def explain_nested_field_name(name):
    inner = de.FieldPlan()
    field(inner, "x", T.INT)
    plan = de.FieldPlan()
    field(plan, name, T.NESTED, nested_plan=inner)
    return lambda: plan.explain({"f": {"x": "no"}}).message


def explain_dict_key(name):
    plan = de.FieldPlan()
    plan.add("d", T.INT, K.DICT, F.REQUIRED, None, None, None, -1, -1)
    return lambda: plan.explain({"d": {name: "no"}}).message


def explain_column_key(name):
    class Model:
        pass

    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add(name, "v", T.DATE, 0)
    return lambda: plan.explain([{"f": "2024-02-30"}]).message


def check_field_name(name):
    plan = de.FieldPlan()
    field(plan, name, T.STR, min_length=5, max_length=1)
    return lambda: plan.check()[0].message


def check_nested_field_name(name):
    inner = de.FieldPlan()
    field(inner, "x", T.STR, min_length=5, max_length=1)
    plan = de.FieldPlan()
    field(plan, name, T.NESTED, nested_plan=inner)
    return lambda: plan.check()[0].message


def check_column_key(name):
    class Model:
        pass

    plan = de.RowPlan()
    plan.set_model(Model, len, "Model")
    plan.add(name, "v", T.PASSTHROUGH, 0)
    return lambda: plan.check()[0].message


class Bound(Name):
    """A min_value that cannot be compared with the field's values: check() shows it by repr."""

    def __lt__(self, other):
        raise TypeError("not comparable")

    __gt__ = __lt__


def check_bound(name):
    plan = de.FieldPlan()
    plan.add("f", T.INT, K.NONE, F.REQUIRED, None, name, None, -1, -1)
    return lambda: plan.check()[0].message


# surface: (builder, the method the message asks first, what is shown once that one fails, the
# class of the object shown)
SURFACES = {
    "explain field name": (explain_field_name, "str", "Name('f')", Name),
    "explain nested field name": (explain_nested_field_name, "str", "Name('f').x", Name),
    "explain dict key": (explain_dict_key, "repr", "<Name>", Name),
    "explain column key": (explain_column_key, "repr", "<Name>", Name),
    "check field name": (check_field_name, "str", "Name('f')", Name),
    "check nested field name": (check_nested_field_name, "str", "Name('f').x", Name),
    "check column key": (check_column_key, "repr", "<Name>", Name),
    "check bound": (check_bound, "repr", "<Bound>", Bound),
}

ERRORS = [ValueError, LookupError, KeyboardInterrupt, SystemExit, Halt, MemoryError]


@pytest.mark.parametrize("error", ERRORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_a_name_whose_text_fails(surface, error):
    build, first, fallback, cls = SURFACES[surface]
    name = cls("f", (first,), error)
    message = build(name)
    if issubclass(error, Exception) and error is not MemoryError:
        text = shown(name, message)
        assert fallback in text, text
        assert sys.exc_info() == (None, None, None)
        return
    with pytest.raises(error) as raised:
        shown(name, message)
    assert raised.value is name.raised[-1]


@pytest.mark.parametrize("error", ERRORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("surface", sorted(s for s in SURFACES if SURFACES[s][1] == "str"))
def test_a_name_whose_str_and_repr_both_fail_is_shown_by_its_type(surface, error):
    build, _, fallback, cls = SURFACES[surface]
    name = cls("f", ("str", "repr"), error)
    message = build(name)
    if issubclass(error, Exception) and error is not MemoryError:
        assert fallback.replace("Name('f')", "<Name>") in shown(name, message)
        return
    with pytest.raises(error):
        shown(name, message)


@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_a_name_whose_text_works_is_shown_by_it(surface):
    build, first, _, cls = SURFACES[surface]
    text = build(cls("f", (), ValueError))()
    assert ("Name('f')" if first == "repr" else "'f") in text, text


def test_a_value_of_type_object_is_shown_with_its_article():
    plan = de.FieldPlan()
    field(plan, "f", T.INT)
    assert plan.explain({"f": object()}).message == "field 'f' (INT): type not handled (an object)"


@needs_testcapi
@in_child
def test_check_raises_the_memory_error_of_isinstance():
    """A sound ENUM plan: the one failed allocation is not a finding about enum_cls."""

    class Genre(enum.Enum):
        SF = "sf"

    plan = de.FieldPlan()
    plan.add(
        "g",
        T.ENUM,
        K.NONE,
        F.REQUIRED,
        None,
        None,
        None,
        -1,
        -1,
        enum_cls=Genre,
        enum_by_value={g.value: g for g in Genre},
        enum_by_name=dict(Genre.__members__),
    )
    assert plan.check() == []
    outcomes = set()
    check = plan.check  # bound before the failures (see test_alloc_failure.py)
    for start in range(60):
        try:
            _testcapi.set_nomemory(start, start + 1)
            found = check()
        except MemoryError:
            found = "raised"
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.add("raised" if found == "raised" else len(found))
    # Either the answer of a sound plan, or the MemoryError: never a finding made of it.
    assert outcomes <= {0, "raised"} and "raised" in outcomes, outcomes


@needs_testcapi
@in_child
def test_check_without_any_memory_raises_rather_than_recursing():

    plan = de.FieldPlan()
    field(plan, "a" * 100, T.STR, min_length=5, max_length=1)
    rows = de.RowPlan()
    rows.add("k", "k", T.PASSTHROUGH, 0)
    for target in (plan, rows):
        check = target.check  # bound before the failures (see test_alloc_failure.py)
        try:
            _testcapi.set_nomemory(0)
            check()
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        assert len(target.check()) >= 1
