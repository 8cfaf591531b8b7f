"""Conversion by type code: convert() case by case, and where row hydration differs from it."""

import datetime
import decimal
import json
import re
import uuid
from dataclasses import dataclass

import pytest
from velmora import _dataengine as de

T = de.TypeCode
UNSUPPORTED = "velmora._dataengine: unsupported type code executed"
HEX = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
U = uuid.UUID(HEX)


class Text(str):
    pass


class Blob(bytes):
    pass


class Num(int):
    pass


class Real(float):
    pass


class SubUUID(uuid.UUID):
    pass


class SubDate(datetime.date):
    pass


@dataclass(frozen=True)
class Same:
    """The result is the input object itself."""


@dataclass(frozen=True)
class Value:
    """The result equals `value` and has exactly its type."""

    value: object


@dataclass(frozen=True)
class Raises:
    exc: type
    message: str | None = None


@dataclass(frozen=True)
class NotHandled:
    """Hydration gives up on the value, so the whole batch falls back."""


SAME, NOT_HANDLED = Same(), NotHandled()


def check(outcome, raw, expected):
    """outcome() runs the conversion; compares its result or exception with `expected`."""
    if isinstance(expected, Raises):
        with pytest.raises(expected.exc) as info:
            outcome()
        assert type(info.value) is expected.exc
        if expected.message is not None:
            assert str(info.value) == expected.message
        return
    got = outcome()
    if expected is SAME:
        assert got is raw
    elif expected is NOT_HANDLED:
        assert got is NOT_HANDLED
    else:
        assert type(got) is type(expected.value)
        assert got == expected.value


def ids(table):
    return [f"{c}-{label}" for c, label, *_ in table]


NAMES = {getattr(T, n): n for n in vars(T) if not n.startswith("__")}

# (code, label, raw, expected)
CONVERT = [
    (T.PASSTHROUGH, "object", object(), SAME),
    (T.PASSTHROUGH, "None", None, SAME),
    (T.PASSTHROUGH, "str", "x", SAME),
    (T.STR, "exact", "abc", SAME),
    (T.STR, "subclass", Text("abc"), Value("abc")),
    (T.STR, "None", None, Value("None")),
    (T.STR, "int", 12, Value("12")),
    (T.STR, "bytes", b"x", Value("b'x'")),
    (T.INT, "exact", 7, SAME),
    (T.INT, "big", 2**100, SAME),
    (T.INT, "True", True, Value(1)),
    (T.INT, "subclass", Num(5), Value(5)),
    (T.INT, "text", "12", Value(12)),
    (T.INT, "text-spaces", " 12 ", Value(12)),
    (T.INT, "float", 3.9, Value(3)),
    (T.INT, "negative-float", -3.9, Value(-3)),
    (T.INT, "decimal", decimal.Decimal("4.5"), Value(4)),
    (T.INT, "bad-text", "x", Raises(ValueError)),
    (T.INT, "None", None, Raises(TypeError)),
    (T.INT, "inf", float("inf"), Raises(OverflowError)),
    (T.FLOAT, "exact", 1.5, SAME),
    (T.FLOAT, "subclass", Real(1.5), Value(1.5)),
    (T.FLOAT, "int", 3, Value(3.0)),
    (T.FLOAT, "True", True, Value(1.0)),
    (T.FLOAT, "text", "2.5", Value(2.5)),
    (T.FLOAT, "bad-text", "x", Raises(ValueError)),
    (T.FLOAT, "None", None, Raises(TypeError)),
    (T.BOOL, "text-false", "false", Value(True)),
    (T.BOOL, "empty-text", "", Value(False)),
    (T.BOOL, "zero", 0, Value(False)),
    (T.BOOL, "two", 2, Value(True)),
    (T.BOOL, "None", None, Value(False)),
    (T.BOOL, "empty-list", [], Value(False)),
    (T.BOOL, "list", [0], Value(True)),
    (T.BOOL, "True", True, Value(True)),
    (T.DATE, "text", "2024-02-29", Value(datetime.date(2024, 2, 29))),
    (T.DATE, "subclass-text", Text("2024-02-29"), Value(datetime.date(2024, 2, 29))),
    (T.DATE, "empty", "", Raises(ValueError, "Invalid isoformat string: ''")),
    (T.DATE, "blank", "  ", Raises(ValueError, "Invalid isoformat string: '  '")),
    (T.DATE, "bad-day", "2023-02-29", Raises(ValueError)),
    (T.DATE, "int", 5, SAME),
    (T.DATE, "bytes", b"2024-02-29", SAME),
    (T.DATE, "datetime", datetime.datetime(2024, 1, 1, 10), SAME),
    (T.DATETIME, "text", "2024-02-29T10:30", Value(datetime.datetime(2024, 2, 29, 10, 30))),
    (T.DATETIME, "date-only-text", "2024-02-29", Value(datetime.datetime(2024, 2, 29))),
    (
        T.DATETIME,
        "subclass-text",
        Text("2024-02-29 10:30"),
        Value(datetime.datetime(2024, 2, 29, 10, 30)),
    ),
    (T.DATETIME, "empty", "", Raises(ValueError)),
    (T.DATETIME, "date", datetime.date(2024, 1, 1), SAME),
    (T.TIME, "text", "10:30:01.5", Value(datetime.time(10, 30, 1, 500000))),
    (T.TIME, "subclass-text", Text("10:30"), Value(datetime.time(10, 30))),
    (T.TIME, "empty", "", Raises(ValueError)),
    (T.TIME, "int", 5, SAME),
    (T.DECIMAL, "text", "1.50", Value(decimal.Decimal("1.50"))),
    (T.DECIMAL, "subclass-text", Text("2.5"), Value(decimal.Decimal("2.5"))),
    (T.DECIMAL, "int", 7, Value(decimal.Decimal(7))),
    (T.DECIMAL, "float-exact-value", 0.1, Value(decimal.Decimal(0.1))),
    (T.DECIMAL, "tuple", (0, (1, 5), -1), Value(decimal.Decimal("1.5"))),
    (T.DECIMAL, "decimal", decimal.Decimal("3"), Value(decimal.Decimal("3"))),
    (T.DECIMAL, "None", None, Raises(TypeError)),
    (T.DECIMAL, "bad-text", "x", Raises(decimal.InvalidOperation)),
    (T.DECIMAL, "empty", "", Raises(decimal.InvalidOperation)),
    (T.UUID, "canonical", HEX, Value(U)),
    (T.UUID, "subclass-canonical", Text(HEX), Value(U)),
    (T.UUID, "constructor-only-form", "uuid:" + HEX.replace("-", ""), Value(U)),
    (T.UUID, "subclass-constructor-only", Text("uuid:" + HEX), Value(U)),
    (T.UUID, "not-a-uuid", "not-a-uuid", Raises(ValueError)),
    (T.UUID, "empty", "", Raises(ValueError)),
    (T.UUID, "surrogate", "\ud800" * 32, Raises(UnicodeEncodeError)),
    (T.UUID, "int", 123, SAME),
    (T.UUID, "bytes", HEX.encode(), SAME),
    (T.UUID, "uuid", U, SAME),
    (T.UUID, "uuid-subclass", SubUUID(HEX), SAME),
    (T.JSON, "text", "[1, 2]", Value([1, 2])),
    (T.JSON, "bytes", b'{"a": 1}', Value({"a": 1})),
    (T.JSON, "subclass-text", Text("3"), Value(3)),
    (T.JSON, "subclass-bytes", Blob(b"true"), Value(True)),
    (T.JSON, "invalid", "{bad", Raises(json.JSONDecodeError)),
    (T.JSON, "empty", "", Raises(json.JSONDecodeError)),
    (T.JSON, "bytearray", bytearray(b"[1]"), SAME),
    (T.JSON, "int", 5, SAME),
    (T.JSON, "None", None, SAME),
    (T.BYTES, "exact", b"x", SAME),
    (T.BYTES, "text", "\u00e9", Value(b"\xc3\xa9")),
    (T.BYTES, "empty-text", "", Value(b"")),
    (T.BYTES, "subclass-text", Text("ab"), Value(b"ab")),
    (T.BYTES, "surrogate", "a\udc80", Raises(UnicodeEncodeError)),
    (T.BYTES, "subclass", Blob(b"x"), SAME),
    (T.BYTES, "bytearray", bytearray(b"x"), SAME),
    (T.BYTES, "int", 5, SAME),
]


@pytest.mark.parametrize("code, label, raw, expected", CONVERT, ids=ids(CONVERT))
def test_convert(code, label, raw, expected):
    check(lambda: de.convert(code, raw), raw, expected)


def test_decimal_of_a_float_keeps_its_binary_value():
    got = de.convert(T.DECIMAL, 0.1)
    assert len(got.as_tuple().digits) == 55
    assert got != decimal.Decimal("0.1")


OUTSIDE = [12, 13, T.DURATION, T.CHOICE, 16, T.ENUM, T.NESTED, 19, 128, 254, T.UNSUPPORTED, -1]


@pytest.mark.parametrize("code", OUTSIDE, ids=str)
@pytest.mark.parametrize("raw", [None, "x", 0], ids=["None", "str", "int"])
def test_codes_outside_the_conversions_raise_system_error(code, raw):
    with pytest.raises(SystemError, match=f"^{re.escape(UNSUPPORTED)}$"):
        de.convert(code, raw)


# --- exceptions propagate unchanged ------------------------------------------------------------


class Boom(Exception):
    pass


class Hostile:
    """Every conversion of it raises a new Boom, kept in `raised`."""

    raised = None

    def fail(self):
        self.raised = Boom("raised by the value")
        raise self.raised

    __str__ = __int__ = __float__ = __bool__ = fail


@pytest.mark.parametrize("code", [T.STR, T.INT, T.FLOAT, T.BOOL], ids=NAMES.get)
def test_exception_of_the_value_itself_propagates(code):
    value = Hostile()
    with pytest.raises(Boom) as info:
        de.convert(code, value)
    assert info.value is value.raised


# The parser or constructor that a code calls, and texts it refuses.
PARSERS = [
    (T.DATE, datetime.date.fromisoformat, "2024-13-01"),
    (T.DATE, datetime.date.fromisoformat, "\u00e92024-01-01"),
    (T.DATETIME, datetime.datetime.fromisoformat, "2024-01-01T25:00"),
    (T.TIME, datetime.time.fromisoformat, "10:61"),
    (T.TIME, datetime.time.fromisoformat, " "),
    (T.DECIMAL, decimal.Decimal, "1.2.3"),
    (T.DECIMAL, decimal.Decimal, object()),
    (T.UUID, uuid.UUID, "0a1b2c3d"),
    (T.UUID, uuid.UUID, "\t\n"),
    (T.JSON, json.loads, "[1,"),
    (T.JSON, json.loads, b"\xff"),
]


@pytest.mark.parametrize(
    "code, parser, raw",
    PARSERS,
    # An id shows no address: parallel workers collect on their own and must agree on every id.
    ids=[
        f"{NAMES[c]}-{r!r}" if isinstance(r, (str, bytes)) else f"{NAMES[c]}-{type(r).__name__}"
        for c, _, r in PARSERS
    ],
)
def test_parser_exception_propagates_unchanged(code, parser, raw):
    with pytest.raises(Exception) as want:
        parser(raw)
    with pytest.raises(Exception) as got:
        de.convert(code, raw)
    assert type(got.value) is type(want.value)
    assert got.value.args == want.value.args


# --- hydration, where it differs from convert --------------------------------------------------


class Model:
    pass


def placeholder(value, **kwargs):
    raise AssertionError("no column is wrapped")


def hydrate(code, value):
    """Hydrates one value through a one-column plan; NOT_HANDLED when the plan falls back."""
    plan = de.RowPlan()
    plan.set_model(Model, placeholder, "Model")
    plan.add("c", "c", code, 0)
    rows = plan.execute([{"c": value}])
    if rows is None:
        return NOT_HANDLED
    return rows[0].c


BLANKS = ["", " ", "\t\n\x0b\x0c\r "]


@dataclass(frozen=True)
class Fresh:
    """A raw value made by each test run, not at collection.

    A Hostile value keeps the exception it raised, whose traceback holds the frames of hydrate()
    and so its plan: made at collection, it would keep that plan alive until exit.
    """

    make: type


# (code, label, raw, convert's outcome, hydration's outcome)
DIFFERENCES = [
    (T.PASSTHROUGH, "object", object(), SAME, NOT_HANDLED),
    (T.PASSTHROUGH, "str", "x", SAME, NOT_HANDLED),
    (T.STR, "int", 5, Value("5"), SAME),
    (T.STR, "subclass", Text("a"), Value("a"), SAME),
    (T.INT, "text", "12", Value(12), SAME),
    (T.INT, "bool", True, Value(1), SAME),
    (T.FLOAT, "text", "1.5", Value(1.5), SAME),
    (T.FLOAT, "int", 2, Value(2.0), SAME),
    (T.BYTES, "text", "\u00e9", Value(b"\xc3\xa9"), SAME),
    *[
        (code, f"blank-{i}", blank, Raises(exc), Value(None))
        for code, exc in [
            (T.DATE, ValueError),
            (T.DATETIME, ValueError),
            (T.TIME, ValueError),
            (T.DECIMAL, decimal.InvalidOperation),
            (T.UUID, ValueError),
        ]
        for i, blank in enumerate(BLANKS)
    ],
    # Other characters that Python counts as white space are not blank.
    (T.DATE, "separator-chars", "\x1c\x1d\x1e\x1f", Raises(ValueError), NOT_HANDLED),
    (T.DECIMAL, "separator-chars", "\x1f", Raises(decimal.InvalidOperation), NOT_HANDLED),
    (T.UUID, "separator-chars", "\x1c", Raises(ValueError), NOT_HANDLED),
    (T.DATE, "nbsp", "\u00a0", Raises(ValueError), NOT_HANDLED),
    (T.DECIMAL, "ideographic-space", "\u3000", Raises(decimal.InvalidOperation), NOT_HANDLED),
    # Non-ASCII text is processed normally by convert and not handled by hydration.
    (
        T.DATETIME,
        "non-ascii",
        "2024-02-29\u00e910:00",
        Value(datetime.datetime(2024, 2, 29, 10)),
        NOT_HANDLED,
    ),
    (T.DATE, "non-ascii", "\uff12024-01-01", Raises(ValueError), NOT_HANDLED),
    (T.TIME, "non-ascii", "10:00\u00e9", Raises(ValueError), NOT_HANDLED),
    (T.DECIMAL, "non-ascii", "\u0661\u0662", Value(decimal.Decimal(12)), NOT_HANDLED),
    (T.UUID, "non-ascii", "\u0660" * 32, Value(uuid.UUID(int=0)), NOT_HANDLED),
    # ASCII text that is not blank goes to the parser in both.
    (
        T.DATE,
        "text",
        "2024-02-29",
        Value(datetime.date(2024, 2, 29)),
        Value(datetime.date(2024, 2, 29)),
    ),
    (T.DATE, "padded", " 2024-02-29", Raises(ValueError), NOT_HANDLED),
    (T.TIME, "text", "10:30", Value(datetime.time(10, 30)), Value(datetime.time(10, 30))),
    (
        T.DATETIME,
        "text",
        "2024-02-29 10:30",
        Value(datetime.datetime(2024, 2, 29, 10, 30)),
        Value(datetime.datetime(2024, 2, 29, 10, 30)),
    ),
    (T.DATE, "bad", "x", Raises(ValueError), NOT_HANDLED),
    # Values that already have a date type stay as they are.
    (T.DATE, "subclass-value", SubDate(2024, 1, 1), SAME, SAME),
    (T.DATE, "datetime-value", datetime.datetime(2024, 1, 1, 10), SAME, SAME),
    (T.DATETIME, "date-value", datetime.date(2024, 1, 1), SAME, SAME),
    (T.TIME, "int", 5, SAME, SAME),
    (T.DATE, "subclass-text", Text("2024-02-29"), Value(datetime.date(2024, 2, 29)), SAME),
    (T.DATETIME, "subclass-text", Text("2024-02-29"), Value(datetime.datetime(2024, 2, 29)), SAME),
    (T.TIME, "subclass-text", Text("10:30"), Value(datetime.time(10, 30)), SAME),
    # DECIMAL: convert hands over the value, hydration its text.
    (T.DECIMAL, "float", 0.1, Value(decimal.Decimal(0.1)), Value(decimal.Decimal("0.1"))),
    (T.DECIMAL, "True", True, Value(decimal.Decimal(1)), NOT_HANDLED),
    (T.DECIMAL, "int", 7, Value(decimal.Decimal(7)), Value(decimal.Decimal(7))),
    (T.DECIMAL, "text", "1.50", Value(decimal.Decimal("1.50")), Value(decimal.Decimal("1.50"))),
    (
        T.DECIMAL,
        "subclass-text",
        Text("2.5"),
        Value(decimal.Decimal("2.5")),
        Value(decimal.Decimal("2.5")),
    ),
    (T.DECIMAL, "bad", "x", Raises(decimal.InvalidOperation), NOT_HANDLED),
    # UUID.
    (T.UUID, "canonical", HEX, Value(U), Value(U)),
    (T.UUID, "constructor-only-form", "uuid:" + HEX, Value(U), Value(U)),
    (T.UUID, "subclass-text", Text(HEX), Value(U), NOT_HANDLED),
    (T.UUID, "bad", "not-a-uuid", Raises(ValueError), NOT_HANDLED),
    (T.UUID, "uuid", U, SAME, SAME),
    (T.UUID, "uuid-subclass", SubUUID(HEX), SAME, NOT_HANDLED),
    (T.UUID, "int", 123, SAME, NOT_HANDLED),
    (T.UUID, "bytes", HEX.encode(), SAME, NOT_HANDLED),
    # JSON.
    (T.JSON, "text", "[1, 2]", Value([1, 2]), Value([1, 2])),
    (T.JSON, "bytes", b"[1]", Value([1]), Value([1])),
    (T.JSON, "invalid", "{bad", Raises(json.JSONDecodeError), SAME),
    (T.JSON, "invalid-bytes", b"\xff", Raises(UnicodeDecodeError), SAME),
    (T.JSON, "bytearray", bytearray(b"[1]"), SAME, SAME),
    # BOOL is the same in both.
    (T.BOOL, "text-false", "false", Value(True), Value(True)),
    (T.BOOL, "empty-text", "", Value(False), Value(False)),
    (T.BOOL, "zero", 0, Value(False), Value(False)),
    (T.BOOL, "raising", Fresh(Hostile), Raises(Boom), NOT_HANDLED),
    # Codes outside both conversions.
    *[
        (code, "x", "x", Raises(SystemError, UNSUPPORTED), NOT_HANDLED)
        for code in (12, T.DURATION, T.ENUM, T.NESTED, T.UNSUPPORTED)
    ],
]


@pytest.mark.parametrize("code, label, raw, converted, hydrated", DIFFERENCES, ids=ids(DIFFERENCES))
def test_convert_and_hydration(code, label, raw, converted, hydrated):
    if isinstance(raw, Fresh):
        raw = raw.make()
    check(lambda: de.convert(code, raw), raw, converted)
    check(lambda: hydrate(code, raw), raw, hydrated)
