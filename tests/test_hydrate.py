import datetime
import decimal
import json
import sys
import uuid

import pytest
from hydration_cases import (
    FK,
    ID,
    NAME,
    NULLABLE,
    OUTCOMES,
    OWNER,
    DictWithMissing,
    Model,
    T,
    make_plan,
    wrap,
)
from velmora import _dataengine as de

# --- outcomes ---------------------------------------------------------------------------------


@pytest.mark.parametrize("outcome", OUTCOMES, ids=lambda o: o.name)
def test_outcome(outcome):
    plan, rows = outcome.build()
    if isinstance(outcome.expect, type):
        with pytest.raises(outcome.expect):
            outcome.run(plan, rows)
    else:
        result = outcome.run(plan, rows)
        if outcome.expect == "list":
            assert type(result) is list and len(result) == len(rows)
        else:
            assert result is None
    # A None result with an exception still set would have surfaced as SystemError above.
    assert sys.exc_info() == (None, None, None)


def test_exception_from_new_is_raised_unchanged():
    err = ValueError("from __new__")

    class Failing:
        def __new__(cls):
            raise err

    with pytest.raises(ValueError) as info:
        make_plan([ID], model=Failing).execute([{"id": 1}])
    assert info.value is err


def test_execute_refuses_none():
    with pytest.raises(TypeError):
        make_plan([ID]).execute(None)


def test_empty_batch_gives_a_new_list_each_time():
    plan = make_plan([ID])
    first, second = plan.execute([]), plan.execute([])
    assert first == [] and second == [] and first is not second


def test_rows_hydrated_in_order_one_instance_per_row():
    row = {"id": 5, "name": "x", "owner_id": None}
    other = {"id": 6, "name": "y", "owner_id": None}
    result = make_plan([ID, NAME, OWNER]).execute([row, other, row])
    assert [r.id for r in result] == [5, 6, 5]
    assert all(type(r) is Model for r in result)
    assert len({id(r) for r in result}) == 3


def test_worked_row():
    calls = []

    def P(value, **kw):
        calls.append((value, kw))
        return ("P", value)

    class Book:
        pass

    plan = de.RowPlan()
    plan.set_model(Book, P, "Book")
    plan.add("id", "id", T.INT, 0)
    plan.add("author_id", "author", T.INT, FK)
    plan.add("created", "created", T.DATETIME, NULLABLE)

    [book] = plan.execute([{"id": 7, "author_id": 3, "created": "2024-05-06T07:08:09"}])
    assert type(book) is Book
    assert calls == [(3, {"field_name": "author", "owner_model_name": "Book"})]
    expected = {"id": 7, "author": ("P", 3), "created": datetime.datetime(2024, 5, 6, 7, 8, 9)}
    assert vars(book) == {**expected, "_original_values": expected}
    for attr in expected:
        assert book.__dict__[attr] is book._original_values[attr]

    calls.clear()
    [book] = plan.execute([{"id": 7, "author_id": None, "created": None}])
    assert book.author is None and book.created is None and calls == []


# --- what goes where --------------------------------------------------------------------------


def test_stored_objects_are_identical_in_dict_and_snapshot():
    uid = uuid.uuid4()
    raw = {"a": "text", "b": 10**30, "c": uid, "d": "[1, 2]", "e": 1.5}
    plan = make_plan(
        [
            ("a", "a", T.STR, 0),
            ("b", "b", T.INT, FK),
            ("c", "c", T.UUID, 0),
            ("d", "d", T.JSON, 0),
            ("e", "e", T.FLOAT, 0),
        ]
    )
    [obj] = plan.execute([raw])
    snapshot = obj._original_values
    assert list(snapshot) == ["a", "b", "c", "d", "e"]
    for attr, value in snapshot.items():
        assert obj.__dict__[attr] is value
    assert obj.a is raw["a"] and obj.c is uid and obj.e is raw["e"]
    assert obj.d == [1, 2]


def test_each_instance_gets_its_own_snapshot():
    a, b = make_plan([]).execute([{}, {}])
    assert a._original_values == {} and b._original_values == {}
    assert a._original_values is not b._original_values


def test_entries_from_new_stay_unless_overwritten():
    class Preset:
        def __new__(cls):
            obj = object.__new__(cls)
            obj.__dict__.update(id="old", kept="kept")
            return obj

    [obj] = make_plan([ID], model=Preset).execute([{"id": 1}])
    assert vars(obj) == {"id": 1, "kept": "kept", "_original_values": {"id": 1}}


def test_later_column_with_same_attr_wins():
    plan = make_plan([("a", "x", T.INT, 0), ("b", "x", T.INT, 0)])
    [obj] = plan.execute([{"a": 1, "b": 2}])
    assert obj.x == 2 and obj._original_values == {"x": 2}


def test_columns_bypass_setattr_and_descriptors_but_snapshot_does_not():
    assigned = []

    class Guarded:
        @property
        def id(self):
            return "property"

        def __setattr__(self, name, value):
            assigned.append(name)
            object.__setattr__(self, name, value)

        def __getattribute__(self, name):
            if name == "__dict__":
                raise AssertionError("the generic __dict__ getter must be used")
            return object.__getattribute__(self, name)

    [obj] = make_plan([ID, NAME], model=Guarded).execute([{"id": 1, "name": "n"}])
    assert assigned == ["_original_values"]
    d = object.__getattribute__(obj, "__dict__")
    assert d["id"] == 1 and d["name"] == "n"
    assert obj.id == "property"


def test_foreign_object_from_new_is_used():
    shared = Model()

    class Singleton:
        def __new__(cls):
            return shared

    result = make_plan([ID], model=Singleton).execute([{"id": 1}, {"id": 2}])
    assert result == [shared, shared] and shared.id == 2
    assert shared._original_values == {"id": 2}


def test_class_returned_by_new_is_left_untouched():
    class Victim:
        def method(self):
            return "method"

    class ReturnsVictim:
        def __new__(cls):
            return Victim

    plan = make_plan([("method", "method", T.STR, 0)], model=ReturnsVictim)
    assert plan.execute([{"method": "replaced"}]) is None
    assert Victim().method() == "method"
    assert not hasattr(Victim, "_original_values")


def test_dict_subclass_rows_use_their_own_storage():
    class Shadowing(DictWithMissing):
        def __getitem__(self, key):
            raise AssertionError("__getitem__ must not be called")

        def get(self, key, default=None):
            raise AssertionError("get must not be called")

    [obj] = make_plan([ID]).execute([Shadowing(id=3)])
    assert obj.id == 3
    assert make_plan([ID, NAME]).execute([Shadowing(id=3)]) is None


def test_key_hash_and_eq_are_used():
    class Key:
        def __init__(self):
            self.compared = 0

        def __hash__(self):
            return hash("id")

        def __eq__(self, other):
            self.compared += 1
            return other == "id"

    key = Key()
    [obj] = make_plan([(key, "id", T.INT, 0)]).execute([{"id": 4}])
    assert obj.id == 4 and key.compared == 1


# --- None values and foreign-key wrapping -----------------------------------------------------


@pytest.mark.parametrize("code", [0, T.INT, T.DATE, T.UUID, 12, 14, 255])
@pytest.mark.parametrize("flags", [0, FK, NULLABLE, FK | NULLABLE, 0xFC])
def test_none_is_stored_as_none_without_conversion_or_wrap(code, flags):
    calls = []
    plan = make_plan([("v", "v", code, flags)], placeholder=lambda *a, **k: calls.append(a))
    [obj] = plan.execute([{"v": None}])
    assert obj.v is None and obj._original_values == {"v": None} and calls == []


def test_placeholder_keyword_arguments():
    calls = []
    model_name = object()

    def placeholder(*args, **kwargs):
        calls.append((args, kwargs))
        return len(calls)

    plan = make_plan(
        [("a_id", "a", T.INT, FK), ("n", "n", T.INT, 0), ("b_id", "b", T.DECIMAL, FK)],
        placeholder=placeholder,
        name=model_name,
    )
    first, second = plan.execute(
        [{"a_id": 1, "n": 0, "b_id": "2.5"}, {"a_id": 3, "n": 0, "b_id": " "}]
    )
    kw = lambda field: {"field_name": field, "owner_model_name": model_name}  # noqa: E731
    assert calls == [
        ((1,), kw("a")),
        ((decimal.Decimal("2.5"),), kw("b")),
        ((3,), kw("a")),
        ((None,), kw("b")),
    ]
    assert all(c[1]["owner_model_name"] is model_name for c in calls)
    assert (first.a, first.b, second.a, second.b) == (1, 2, 3, 4)


def test_placeholder_result_is_stored_in_both_places():
    token = object()
    plan = make_plan([OWNER], placeholder=lambda v, **k: token)
    [obj] = plan.execute([{"owner_id": 9}])
    assert obj.owner is token and obj._original_values["owner"] is token


def test_failing_placeholder_declines_with_nothing_pending():
    def placeholder(value, **kw):
        raise ValueError(value)

    assert make_plan([OWNER], placeholder=placeholder).execute([{"owner_id": 1}]) is None
    assert make_plan([OWNER], placeholder=placeholder).execute([{"owner_id": None}]) is not None


# --- the hydration conversion, through execute ------------------------------------------------

DECLINE = object()


class StrSub(str):
    pass


class DateSub(datetime.date):
    pass


class UUIDSub(uuid.UUID):
    pass


UID_TEXT = "12345678-1234-5678-1234-567812345678"
UID = uuid.UUID(UID_TEXT)
SAME = object()  # the stored value is the raw object itself
DT = datetime.datetime(2024, 1, 2, 3, 4, 5)

CONVERSIONS = [
    # code, raw, expected (SAME, DECLINE, or a value compared with == and by type)
    (T.STR, "abc", SAME),
    (T.STR, 5, SAME),
    (T.STR, StrSub("s"), SAME),
    (T.INT, "12", SAME),
    (T.INT, 3.9, SAME),
    (T.INT, True, SAME),
    (T.FLOAT, 1, SAME),
    (T.BYTES, "é", SAME),
    (T.BYTES, bytearray(b"x"), SAME),
    (T.BOOL, "false", True),
    (T.BOOL, "", False),
    (T.BOOL, 0, False),
    (T.BOOL, [1], True),
    (T.DATE, "2024-02-29", datetime.date(2024, 2, 29)),
    (T.DATE, "", None),
    (T.DATE, "  ", None),
    (T.DATE, "\t\n\x0b\x0c\r ", None),
    (T.DATE, "\x1c", DECLINE),  # a separator Python calls white space, but not blank here
    (T.DATE, "x", DECLINE),
    (T.DATE, "2024-01-01\u00a0", DECLINE),
    (T.DATE, "\u3000", DECLINE),  # a non-ASCII space is not blank
    (T.DATE, StrSub("2024-01-01"), SAME),
    (T.DATE, DT, SAME),
    (T.DATE, DateSub(2020, 1, 1), SAME),
    (T.DATE, 5, SAME),
    (T.DATETIME, "2024-01-02T03:04:05", DT),
    (T.DATETIME, datetime.date(2024, 1, 2), SAME),
    (T.DATETIME, " ", None),
    (T.DATETIME, "2024-01-02T03:04:05é", DECLINE),
    (T.TIME, "03:04:05", datetime.time(3, 4, 5)),
    (T.TIME, "", None),
    (T.TIME, "25:00", DECLINE),
    (T.TIME, "\u00a0", DECLINE),
    (T.DECIMAL, "1.50", decimal.Decimal("1.50")),
    (T.DECIMAL, "", None),
    (T.DECIMAL, "\r\n", None),
    (T.DECIMAL, "１２", DECLINE),  # Decimal would take these digits; non-ASCII text falls back
    (T.DECIMAL, "abc", DECLINE),
    (T.DECIMAL, 0.1, decimal.Decimal("0.1")),  # from the text form, not the binary value
    (T.DECIMAL, 5, decimal.Decimal(5)),
    (T.DECIMAL, StrSub("2.25"), decimal.Decimal("2.25")),
    (T.DECIMAL, StrSub(""), DECLINE),  # only an exact str can be blank
    (T.DECIMAL, True, DECLINE),  # 'True' is not a decimal literal
    (T.DECIMAL, decimal.Decimal("-0.00"), decimal.Decimal("-0.00")),
    (T.UUID, UID_TEXT, UID),
    (T.UUID, UID_TEXT.upper(), UID),
    (T.UUID, "{" + UID_TEXT + "}", UID),
    (T.UUID, "urn:uuid:" + UID_TEXT, UID),
    (T.UUID, UID.hex, UID),
    (T.UUID, "12345678-1234-5678-1234-5678-12345678", UID),  # constructor, not the fast path
    (T.UUID, "", None),
    (T.UUID, " \t", None),
    (T.UUID, "not-a-uuid", DECLINE),
    (T.UUID, "１２345678123456781234567812345678", DECLINE),  # uuid.UUID would accept it
    (T.UUID, UID, SAME),
    (T.UUID, UUIDSub(UID_TEXT), DECLINE),
    (T.UUID, UID.bytes, DECLINE),
    (T.UUID, UID.int, DECLINE),
    (T.UUID, StrSub(UID_TEXT), DECLINE),
    (T.JSON, "[1, 2]", [1, 2]),
    (T.JSON, b'{"a": 1}', {"a": 1}),
    (T.JSON, StrSub("null"), None),
    (T.JSON, "{bad", SAME),
    (T.JSON, "", SAME),
    (T.JSON, bytearray(b"[1]"), SAME),
    (T.JSON, 5, SAME),
    (T.PASSTHROUGH, "x", DECLINE),
    (T.PASSTHROUGH, 0, DECLINE),
    (12, "x", DECLINE),
    (T.DURATION, "P1D", DECLINE),
    (T.CHOICE, "a", DECLINE),
    (T.ENUM, 1, DECLINE),
    (T.NESTED, {}, DECLINE),
    (19, 1, DECLINE),
    (T.UNSUPPORTED, "x", DECLINE),
]


# The same value in each row shape: a dict, or a driver's tuple or list.
SHAPES = {
    "dict": lambda plan, v: plan.execute([{"v": v}]),
    "tuple": lambda plan, v: plan.execute_tuples([(v,)]),
    "list": lambda plan, v: plan.execute_tuples([[v]]),
}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize(
    "code, raw, expected", CONVERSIONS, ids=[f"{c}-{i}" for i, (c, _, _) in enumerate(CONVERSIONS)]
)
def test_hydration_conversion(code, raw, expected, shape):
    plan = make_plan([("v", "v", code, 0)])
    result = SHAPES[shape](plan, raw)
    assert sys.exc_info() == (None, None, None)
    if expected is DECLINE:
        assert result is None
        return
    [obj] = result
    value = obj.v
    assert obj._original_values["v"] is value
    if expected is SAME:
        assert value is raw
    else:
        assert type(value) is type(expected) and value == expected
        if isinstance(expected, decimal.Decimal):
            assert str(value) == str(expected)


def test_uuid_from_text_is_a_plain_working_uuid():
    [obj] = make_plan([("v", "v", T.UUID, 0)]).execute([{"v": UID_TEXT}])
    assert type(obj.v) is uuid.UUID and obj.v.int == UID.int
    assert obj.v.is_safe is uuid.SafeUUID.unknown and str(obj.v) == UID_TEXT


@pytest.mark.parametrize("code", [T.PASSTHROUGH, 12, 14, 255])
def test_unhandled_code_falls_back_only_for_non_none_values(code):
    plan = make_plan([ID, ("v", "v", code, 0)])
    assert len(plan.execute([{"id": 1, "v": None}, {"id": 2, "v": None}])) == 2
    assert plan.execute([{"id": 1, "v": None}, {"id": 2, "v": 0}]) is None


def test_conversion_to_none_is_still_wrapped():
    calls = []
    plan = make_plan([("u", "u", T.UUID, FK)], placeholder=lambda v, **k: calls.append(v) or "w")
    [obj] = plan.execute([{"u": "   "}])
    assert calls == [None] and obj.u == "w"


# --- the constructor --------------------------------------------------------------------------


def test_abstract_model_raises_as_object_new_does():
    import abc

    class Abstract(abc.ABC):
        @abc.abstractmethod
        def f(self): ...

    with pytest.raises(TypeError) as expected:
        object.__new__(Abstract)
    with pytest.raises(TypeError) as raised:
        make_plan([ID], model=Abstract).execute([{"id": 1}])
    assert str(raised.value) == str(expected.value)


def test_constructor_is_the_one_looked_up_when_bound():
    calls = []

    class Rebound:
        pass

    plan = make_plan([ID], model=Rebound)
    Rebound.__new__ = lambda cls: calls.append(cls) or object.__new__(cls)
    [obj] = plan.execute([{"id": 1}])
    assert type(obj) is Rebound and calls == []
    plan.set_model(Rebound, wrap, "Rebound")
    [obj] = plan.execute([{"id": 2}])
    assert type(obj) is Rebound and calls == [Rebound]


class DictModel(dict):
    pass


class Inherited(DictModel):
    def __new__(cls):
        obj = super().__new__(cls)
        obj["made"] = True
        return obj


@pytest.mark.parametrize("model", [DictModel, Inherited, type("Sub", (Model,), {})])
def test_constructor_of_any_class_is_called_with_the_class(model):
    [obj] = make_plan([ID], model=model).execute([{"id": 1}])
    assert type(obj) is model and vars(obj) == {"id": 1, "_original_values": {"id": 1}}
    if isinstance(obj, dict):
        assert dict(obj) == ({"made": True} if model is Inherited else {})


def test_unsafe_object_new_raises_as_python_does():
    class Unsafe(dict):
        __new__ = object.__new__

    with pytest.raises(TypeError) as expected:
        Unsafe.__new__(Unsafe)
    with pytest.raises(TypeError) as raised:
        make_plan([ID], model=Unsafe).execute([{"id": 1}])
    assert str(raised.value) == str(expected.value)


# --- JSON columns: the text is kept only when the decoder rejects it ----------------------------


@pytest.mark.parametrize(
    "error, outcome",
    [
        (ValueError, "kept"),
        (json.JSONDecodeError, "kept"),
        (UnicodeDecodeError, "kept"),
        (RecursionError, "kept"),
        # Nothing the text did: keeping it would hand it back as if it had been decoded.
        (MemoryError, None),
        (TypeError, None),
        (RuntimeError, None),
        (KeyboardInterrupt, KeyboardInterrupt),
        (SystemExit, SystemExit),
    ],
)
@pytest.mark.parametrize("shape", ["execute", "execute_tuples"])
def test_a_json_text_is_kept_only_for_the_decoders_own_errors(error, outcome, shape):
    # json.loads asks every str whether it starts with a byte-order mark: that is where it fails.
    def raise_it(*args):
        if error is UnicodeDecodeError:
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")
        if error is json.JSONDecodeError:
            raise json.JSONDecodeError("bad", "x", 0)
        raise error("from the text")

    text = type("Text", (str,), {"startswith": raise_it})("[1]")
    plan = make_plan([ID, ("doc", "doc", T.JSON, 0)])
    run = (
        (lambda: plan.execute([{"id": 1, "doc": text}]))
        if shape == "execute"
        else (lambda: plan.execute_tuples([(1, text)]))
    )
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            run()
        return
    result = run()
    if outcome == "kept":
        assert result[0].doc is text
    else:
        assert result is None and sys.exc_info() == (None, None, None)
