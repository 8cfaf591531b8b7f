"""The conversion of single field values by type code, through one-field plans."""

import datetime as dt
import decimal
import enum
import math
import uuid

import pytest
from field_plans import DECLINED, F, T, validate_one

D = decimal.Decimal
SAME = "<the input object itself>"


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class BytesSub(bytes):
    pass


class DateSub(dt.date):
    pass


class UUIDSub(uuid.UUID):
    pass


def check(code, value, expected, flags=0, **constraints):
    result = validate_one(code, value, flags=flags, **constraints)
    if expected is SAME:
        assert result is value
    elif expected is DECLINED:
        assert result is DECLINED
    else:
        assert result == expected
        assert type(result) is type(expected)


U = "12345678-1234-5678-1234-567812345678"


STR_CASES = [
    # value, flags, expected
    ("a", 0, SAME),
    ("", 0, DECLINED),
    ("  ", 0, SAME),  # spaces are kept when TRIM is not set
    (" a ", 0, SAME),
    ("é", 0, SAME),
    ("", F.ALLOW_BLANK, SAME),
    ("", F.TRIM, DECLINED),
    ("", F.TRIM | F.ALLOW_BLANK, SAME),
    ("a", F.TRIM, SAME),
    ("a b", F.TRIM, SAME),
    (" a", F.TRIM, DECLINED),
    ("a\n", F.TRIM, DECLINED),
    ("\ta", F.TRIM, DECLINED),
    ("a\x0b", F.TRIM, DECLINED),
    ("a\x0c", F.TRIM, DECLINED),
    ("\ra", F.TRIM, DECLINED),
    ("  ", F.TRIM, DECLINED),
    ("  ", F.TRIM | F.ALLOW_BLANK, DECLINED),
    ("a\x1f", F.TRIM, SAME),  # 28 to 31 are not edge whitespace
    ("\x1ca", F.TRIM, SAME),
    ("é", F.TRIM, DECLINED),  # not pure ASCII
    ("a\xa0", F.TRIM, DECLINED),
    (" ", F.ALLOW_BLANK, SAME),
    (StrSub("a"), 0, DECLINED),
    (1, 0, DECLINED),
    (b"a", 0, DECLINED),
]


@pytest.mark.parametrize("value, flags, expected", STR_CASES)
def test_str(value, flags, expected):
    check(T.STR, value, expected, flags)


INT_CASES = [
    (5, SAME),
    (-(10**40), SAME),
    (True, DECLINED),
    (False, DECLINED),
    (3.0, 3),
    (-0.0, 0),
    (1e20, 10**20),
    (3.5, DECLINED),
    (-0.5, DECLINED),
    (math.nan, DECLINED),
    (math.inf, DECLINED),
    (-math.inf, DECLINED),
    (" 42 ", 42),
    ("-7", -7),
    ("+7", 7),
    ("1_000", 1000),
    ("١٢", 12),  # Unicode decimal digits
    ("4.0", DECLINED),
    ("1e3", DECLINED),
    ("x", DECLINED),
    ("", DECLINED),
    ("1__0", DECLINED),
    ("9" * 5000, DECLINED),  # past the interpreter's digit limit for str -> int
    (IntSub(3), DECLINED),
    (FloatSub(3.0), DECLINED),
    (StrSub("3"), DECLINED),
    (D(3), DECLINED),
    (b"3", DECLINED),
]


@pytest.mark.parametrize("value, expected", INT_CASES)
def test_int(value, expected):
    check(T.INT, value, expected)


FLOAT_CASES = [
    (1.5, SAME),
    (-0.0, SAME),
    (True, DECLINED),
    (1, 1.0),
    (-(2**53), float(-(2**53))),
    (10**400, DECLINED),  # too large for a double
    ("1e3", 1000.0),
    (" 2.5 ", 2.5),
    ("1e999", DECLINED),
    ("nan", DECLINED),
    ("inf", DECLINED),
    ("-Infinity", DECLINED),
    ("x", DECLINED),
    (math.nan, DECLINED),
    (math.inf, DECLINED),
    (FloatSub(1.5), DECLINED),
    (IntSub(1), DECLINED),
    (D("1.5"), DECLINED),
]


@pytest.mark.parametrize("value, expected", FLOAT_CASES)
def test_float(value, expected):
    check(T.FLOAT, value, expected)


@pytest.mark.parametrize(
    "value, expected",
    [(True, SAME), (False, SAME), (1, DECLINED), (0, DECLINED), ("true", DECLINED)],
)
def test_bool(value, expected):
    check(T.BOOL, value, expected)


ISO_CASES = [
    (T.DATE, "2024-01-05", dt.date(2024, 1, 5)),
    (T.DATE, "20240105", dt.date(2024, 1, 5)),
    (T.DATE, "2024-02-30", DECLINED),
    (T.DATE, "", DECLINED),
    (T.DATE, dt.date(2024, 1, 5), SAME),
    (T.DATE, dt.datetime(2024, 1, 5), DECLINED),
    (T.DATE, DateSub(2024, 1, 5), DECLINED),
    (T.DATE, StrSub("2024-01-05"), DECLINED),
    (T.DATE, 20240105, DECLINED),
    (T.DATETIME, "2024-01-05T10:30:00", dt.datetime(2024, 1, 5, 10, 30)),
    (T.DATETIME, "2024-01-05", dt.datetime(2024, 1, 5)),
    (
        T.DATETIME,
        "2024-01-05T10:30:00+02:00",
        dt.datetime(2024, 1, 5, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    ),
    (T.DATETIME, dt.datetime(2024, 1, 5), SAME),
    (T.DATETIME, dt.date(2024, 1, 5), DECLINED),
    (T.DATETIME, "soon", DECLINED),
    (T.TIME, "10:30", dt.time(10, 30)),
    (T.TIME, dt.time(10, 30), SAME),
    (T.TIME, "25:00", DECLINED),
    (T.TIME, dt.datetime(2024, 1, 5), DECLINED),
]


@pytest.mark.parametrize("code, value, expected", ISO_CASES)
def test_iso(code, value, expected):
    check(code, value, expected)


UUID_CASES = [
    (uuid.UUID(U), SAME),
    (U, uuid.UUID(U)),
    (U.upper(), uuid.UUID(U)),
    (U.replace("-", ""), uuid.UUID(U)),
    ("{" + U + "}", uuid.UUID(U)),
    ("urn:uuid:" + U, uuid.UUID(U)),
    ("not-a-uuid", DECLINED),
    ("1234-5678" + U[9:], DECLINED),  # uuid.UUID would accept it; not canonical here
    (" " + U, DECLINED),
    ("\ud800" * 36, DECLINED),  # cannot even be encoded
    (StrSub(U), DECLINED),
    (UUIDSub(U), DECLINED),
    (uuid.UUID(U).bytes, DECLINED),
    (uuid.UUID(U).int, DECLINED),
]


@pytest.mark.parametrize("value, expected", UUID_CASES)
def test_uuid(value, expected):
    check(T.UUID, value, expected)


def test_uuid_from_text_is_a_complete_uuid():
    made = validate_one(T.UUID, U)
    assert made.is_safe is uuid.SafeUUID.unknown
    assert hash(made) == hash(uuid.UUID(U))


DECIMAL_CASES = [
    (D("1.5"), SAME),
    (D("NaN"), SAME),  # a Decimal object is not tested for finiteness
    (D("-Infinity"), SAME),
    ("1.50", D("1.50")),
    ("-0", D("-0")),
    (" 2 ", D("2")),
    ("1E+5", D("1E+5")),
    (7, D(7)),
    (10**30, D(10**30)),
    ("NaN", DECLINED),
    ("sNaN", DECLINED),
    ("Infinity", DECLINED),
    ("-inf", DECLINED),
    ("1.2.3", DECLINED),
    ("", DECLINED),
    (1.5, DECLINED),
    (True, DECLINED),
    (IntSub(7), DECLINED),
    (StrSub("1"), DECLINED),
]


@pytest.mark.parametrize("value, expected", DECIMAL_CASES)
def test_decimal(value, expected):
    check(T.DECIMAL, value, expected)


def test_decimal_keeps_the_text_exponent():
    assert str(validate_one(T.DECIMAL, "1.50")) == "1.50"
    assert validate_one(T.DECIMAL, "1.50").as_tuple().exponent == -2


BYTES_CASES = [
    (b"ab", SAME),
    (b"", SAME),
    (bytearray(b"ab"), b"ab"),
    (bytearray(), b""),
    (memoryview(b"ab"), DECLINED),
    (BytesSub(b"ab"), DECLINED),
    ("ab", DECLINED),
]


@pytest.mark.parametrize("value, expected", BYTES_CASES)
def test_bytes(value, expected):
    check(T.BYTES, value, expected)


def test_bytearray_becomes_a_copy():
    source = bytearray(b"ab")
    result = validate_one(T.BYTES, source)
    source[0] = 0
    assert result == b"ab"


DURATION_CASES = [
    (dt.timedelta(seconds=3), SAME),
    (90, dt.timedelta(seconds=90)),
    (0, dt.timedelta(0)),
    (1.5, dt.timedelta(seconds=1.5)),
    (-1.5, dt.timedelta(seconds=-1.5)),
    ("90", DECLINED),
    (True, DECLINED),
    (math.inf, DECLINED),
    (math.nan, DECLINED),
    (10**20, DECLINED),  # timedelta overflows
    (1e20, DECLINED),
    (D(90), DECLINED),
    (IntSub(90), DECLINED),
]


@pytest.mark.parametrize("value, expected", DURATION_CASES)
def test_duration(value, expected):
    check(T.DURATION, value, expected)


class Color(enum.Enum):
    RED = "red"
    GREEN = "RED"  # a value that is another member's name
    BLUE = 3


class Level(enum.IntEnum):
    LOW = 1


def enum_args(cls):
    return dict(
        enum_cls=cls, enum_by_value={m.value: m for m in cls}, enum_by_name=dict(cls.__members__)
    )


ENUM_CASES = [
    (Color, Color.RED, Color.RED),
    (Color, "red", Color.RED),
    (Color, 3, Color.BLUE),
    (Color, "RED", Color.GREEN),  # found by value first
    (Color, "BLUE", Color.BLUE),  # then by name
    (Color, "blue", DECLINED),
    (Color, 3.5, DECLINED),
    (Color, [3], DECLINED),  # unhashable
    (Color, StrSub("BLUE"), DECLINED),  # names are looked up for exact str only
    (Color, Level.LOW, DECLINED),
    (Level, 1, Level.LOW),
    (Level, True, Level.LOW),  # True == 1 as a dict key
    (Level, "LOW", Level.LOW),
]


@pytest.mark.parametrize("cls, value, expected", ENUM_CASES)
def test_enum(cls, value, expected):
    result = validate_one(T.ENUM, value, **enum_args(cls))
    assert result is expected


class Lookup(dict):
    def __getitem__(self, key):
        raise AssertionError("a direct lookup never calls __getitem__")

    def __missing__(self, key):
        raise AssertionError("a direct lookup never calls __missing__")


def test_enum_maps_are_read_directly():
    args = dict(
        enum_cls=Color, enum_by_value=Lookup(red=Color.RED), enum_by_name=Lookup(BLUE=Color.BLUE)
    )
    assert validate_one(T.ENUM, "red", **args) is Color.RED
    assert validate_one(T.ENUM, "BLUE", **args) is Color.BLUE
    assert validate_one(T.ENUM, "nope", **args) is DECLINED


@pytest.mark.parametrize(
    "args",
    [
        dict(enum_cls=Color, enum_by_value=[("red", Color.RED)], enum_by_name={}),
        dict(enum_cls=Color, enum_by_value={}, enum_by_name="not a dict"),
        dict(enum_cls=Color, enum_by_value={}),  # built without all three
        dict(enum_by_value={"red": Color.RED}, enum_by_name={}),
    ],
)
def test_enum_with_unusable_maps_declines(args):
    assert validate_one(T.ENUM, "red", **args) is DECLINED


class Meta(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check failed")


class Strict(metaclass=Meta):
    pass


def test_enum_instance_check_that_raises_is_raised():
    plan_args = dict(enum_cls=Strict, enum_by_value={}, enum_by_name={})
    with pytest.raises(LookupError, match="instance check failed"):
        validate_one(T.ENUM, "x", **plan_args)


def test_enum_instance_check_can_accept_anything():
    class Everything(type):
        def __instancecheck__(cls, obj):
            return True

    class Any(metaclass=Everything):
        pass

    value = object()
    assert validate_one(T.ENUM, value, enum_cls=Any, enum_by_value={}, enum_by_name={}) is value


CHOICE_CASES = [
    ("a", {"a", "b"}, SAME),
    ("c", {"a", "b"}, DECLINED),
    (1, frozenset({1}), SAME),
    (True, {1}, SAME),  # equal and same hash
    (["a"], {"a"}, DECLINED),  # unhashable
    ("a", ["a", "b"], DECLINED),  # choices that are not a set
    ("a", {"a": 1}, DECLINED),
]


@pytest.mark.parametrize("value, choices, expected", CHOICE_CASES)
def test_choice(value, choices, expected):
    check(T.CHOICE, value, expected, choices=choices)


def test_choice_without_choices_declines():
    assert validate_one(T.CHOICE, "a") is DECLINED


@pytest.mark.parametrize("code", [T.PASSTHROUGH, T.JSON, 12, 13, 16, 19, 100, T.UNSUPPORTED])
@pytest.mark.parametrize("value", [1, "x", [1], {"a": 1}, b""])
def test_codes_without_a_scalar_rule_decline(code, value):
    assert validate_one(code, value) is DECLINED


def test_nested_without_plan_declines():
    assert validate_one(T.NESTED, {"x": 1}) is DECLINED
