"""The foreign-key placeholder: whatever kind of callable it is, each wrap gives what calling it as
placeholder(value, field_name=attr, owner_model_name=name) gives, with the same calls in the same
order. A plain class is constructed without the call's keyword dict; everything else is called."""

import abc
import collections
import decimal
import fractions

import pytest
from hydration_cases import FK, ID, Model, T, make_plan

LOG = []


def record(*event):
    LOG.append(event)


class Plain:
    def __init__(self, pk, *, field_name, owner_model_name):
        record("init", type(self).__name__, pk, field_name, owner_model_name)
        self.pk, self.field_name, self.owner_model_name = pk, field_name, owner_model_name


class Inherited(Plain):
    pass


class KeywordsAnywhere:
    def __init__(self, *args, **kwargs):
        record("init", args, list(kwargs.items()))
        self.args, self.kwargs = args, kwargs


class Slotted:
    __slots__ = ("pk", "names")

    def __init__(self, pk, **names):
        self.pk, self.names = pk, names


class ReturnsValue:
    def __init__(self, pk, **kw):
        record("init", pk)
        return pk  # the call of the class raises TypeError


class ReturnsNoneLate:
    def __init__(self, pk, **kw):
        record("init", pk)
        return None if pk != 2 else 0


class Raises:
    def __init__(self, pk, **kw):
        record("init", pk)
        if pk == 2:
            raise LookupError(pk)


class WrongSignature:
    def __init__(self, pk):  # no keyword arguments: the call raises TypeError
        record("init", pk)


class OwnNew:
    def __new__(cls, *args, **kwargs):
        record("new", args, sorted(kwargs))
        return super().__new__(cls)

    def __init__(self, pk, **kw):
        record("init", pk)


class NewReturnsOther:
    def __new__(cls, *args, **kwargs):
        return ("other", args[0])

    def __init__(self, pk, **kw):
        raise AssertionError("__init__ of a class whose __new__ returns something else")


class Meta(type):
    def __call__(cls, *args, **kwargs):
        record("meta call", args, sorted(kwargs))
        return ("from metaclass", args[0])


class WithMeta(metaclass=Meta):
    def __init__(self, pk, **kw):
        raise AssertionError("the metaclass decides")


class PlainMeta(type):
    pass


class WithPlainMeta(metaclass=PlainMeta):
    def __init__(self, pk, **kw):
        record("init", pk)
        self.pk = pk


class Abstract(abc.ABC):
    @abc.abstractmethod
    def load(self): ...

    def __init__(self, pk, **kw):
        record("init", pk)


class CallableInit:
    """__init__ is a callable object, not a function: the class is called as it is."""

    class _Init:
        def __get__(self, obj, cls):
            return lambda pk, **kw: record("bound init", pk)

    __init__ = _Init()


class NoInit:
    pass  # object's __init__ refuses the arguments


def rebinding():
    class Rebinding:
        """The first __init__ replaces itself: the next row's call runs the new one."""

        def __init__(self, pk, **kw):
            record("first", pk)

            def later(self, pk, **kw):
                record("later", pk)
                self.pk = pk

            Rebinding.__init__ = later

    return Rebinding


def retyping():
    class Retyping:
        """The first __init__ gives the class a __new__: the next calls make instances with it."""

        def __init__(self, pk, **kw):
            record("init", pk)
            if "__new__" not in vars(Retyping):
                Retyping.__new__ = lambda cls, *a, **k: record("new", a) or object.__new__(cls)

    return Retyping


class DictSub(dict):
    def __init__(self, pk, **kw):
        super().__init__(pk=pk, **kw)


def function(value, *, field_name, owner_model_name):
    record("function", value, field_name, owner_model_name)
    return ("fn", value)


PLACEHOLDERS = {
    "function": lambda: function,
    "lambda": lambda: lambda v, **kw: ("lambda", v, sorted(kw)),
    "plain class": lambda: Plain,
    "inherited __init__": lambda: Inherited,
    "*args, **kwargs": lambda: KeywordsAnywhere,
    "slots": lambda: Slotted,
    "__init__ returns a value": lambda: ReturnsValue,
    "__init__ returns a value at row 2": lambda: ReturnsNoneLate,
    "__init__ raises at row 2": lambda: Raises,
    "__init__ takes no keywords": lambda: WrongSignature,
    "own __new__": lambda: OwnNew,
    "__new__ returns another object": lambda: NewReturnsOther,
    "metaclass __call__": lambda: WithMeta,
    "metaclass without __call__": lambda: WithPlainMeta,
    "abstract": lambda: Abstract,
    "__init__ not a function": lambda: CallableInit,
    "no __init__": lambda: NoInit,
    "__init__ rebinds itself": rebinding,
    "__new__ added mid-batch": retyping,
    "C class (Fraction)": lambda: fractions.Fraction,
    "C class (Decimal)": lambda: decimal.Decimal,
    "C class (dict)": lambda: dict,
    "dict subclass": lambda: DictSub,
    "namedtuple": lambda: collections.namedtuple("Ref", "pk field_name owner_model_name"),
    "bound method": lambda: Plain.__init__.__get__(object.__new__(Plain)),
}


COLUMNS = [ID, ("author_id", "author", T.INT, FK), ("editor_id", "editor", T.INT, FK)]


def python_loop(placeholder, rows, name="Book"):
    """The framework's own loop: the placeholder called for each non-None FK value."""
    out = []
    for row in rows:
        values = {}
        for key, attr, _code, flags in COLUMNS:
            value = row[key]
            if value is not None and flags & FK:
                value = placeholder(value, field_name=attr, owner_model_name=name)
            values[attr] = value
        out.append(values)
    return out


def outcome(fn):
    try:
        return "value", fn()
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return "raised", type(e), str(e)


def shown(obj):
    """What a placeholder made, compared across the two paths."""
    if isinstance(obj, Slotted):
        return type(obj).__qualname__, obj.pk, obj.names
    if hasattr(obj, "__dict__") and not isinstance(obj, type):
        return type(obj).__qualname__, vars(obj)
    return type(obj).__qualname__, obj


ROWS = [
    {"id": 1, "author_id": 1, "editor_id": None},
    {"id": 2, "author_id": 2, "editor_id": 3},
    {"id": 3, "author_id": None, "editor_id": 4},
]


@pytest.mark.parametrize("method", ["execute", "execute_tuples"])
@pytest.mark.parametrize("kind", list(PLACEHOLDERS))
def test_each_placeholder_kind_gives_what_calling_it_gives(kind, method):
    # Each side gets a placeholder of its own: some change themselves while they run.
    LOG.clear()
    placeholder = PLACEHOLDERS[kind]()
    expected = outcome(lambda: python_loop(placeholder, ROWS))
    expected_log = list(LOG)

    LOG.clear()
    placeholder = PLACEHOLDERS[kind]()
    plan = make_plan(COLUMNS, placeholder=placeholder, name="Book")
    rows = ROWS if method == "execute" else [tuple(r.values()) for r in ROWS]
    result = getattr(plan, method)(rows)
    assert LOG == expected_log
    if expected[0] == "raised":
        assert result is None  # the placeholder raised: the batch falls back
        plan.set_model(Model, PLACEHOLDERS[kind](), "Book")
        decline = getattr(plan, method.replace("execute", "explain"))(rows)
        assert decline.reason == "PLACEHOLDER_RAISED"
        assert decline.exception == f"{expected[1].__name__}: {expected[2]}"
        return
    got = [{a: v for a, v in vars(obj).items() if a != "_original_values"} for obj in result]
    assert [{a: shown(v) for a, v in r.items()} for r in got] == [
        {a: shown(v) for a, v in r.items()} for r in expected[1]
    ]
    for obj in result:
        for attr, value in obj._original_values.items():
            assert vars(obj)[attr] is value


def test_a_plain_class_gets_its_instance_made_as_a_call_makes_it():
    # Attribute storage prepared as object's tp_new prepares it: the same layout, the same dict.
    plan = make_plan([("a", "a", T.INT, FK)], placeholder=Plain, name="Book")
    [obj] = plan.execute([{"a": 5}])
    ref = obj.a
    assert type(ref) is Plain and vars(ref) == vars(
        Plain(5, field_name="a", owner_model_name="Book")
    )
    assert ref.__dict__ is vars(ref)
    ref.extra = 1
    assert vars(ref)["extra"] == 1


def test_the_message_of_an_init_returning_a_value_is_the_interpreters():
    with pytest.raises(TypeError) as raised:
        ReturnsValue(1, field_name="a", owner_model_name="B")
    plan = make_plan([("a", "a", T.INT, FK)], placeholder=ReturnsValue)
    decline = plan.explain([{"a": 1}])
    assert decline.exception == f"TypeError: {raised.value}"
    assert str(raised.value) == "__init__() should return None, not 'int'"


def test_a_placeholder_class_may_run_the_plan_again():
    import sys

    depth = []

    class Deep:
        def __init__(self, pk, **kw):
            depth.append(pk)
            plan.execute([{"a": pk + 1}]) if pk < 50 else None

    plan = make_plan([("a", "a", T.INT, FK)], placeholder=Deep)
    limit = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(200)
        assert plan.execute([{"a": 0}]) is not None
    finally:
        sys.setrecursionlimit(limit)
    assert depth == list(range(51))
