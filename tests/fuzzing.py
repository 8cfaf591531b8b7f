"""Shared pieces of the differential fuzz tests: input strategies, settings, and the comparison of
a native outcome with the reference model's.

The suite runs a bounded, derandomized number of examples; `make fuzz` (VELMORA_FUZZ_EXAMPLES=n)
runs n per ordinary test, and proportionally more for the cheap ones, with fresh randomness.
"""

import collections
import datetime
import decimal
import enum
import math
import os
import re
import uuid

import model
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

LONG_RUN = os.environ.get("VELMORA_FUZZ_EXAMPLES")


def fuzz_settings(examples=200):
    """`examples` per test in the suite; the long run multiplies every test's share alike."""
    if os.environ.get("VELMORA_INSTRUMENTED") == "memcheck":  # valgrind is ~50 times slower
        examples = max(10, examples // 10)
    return settings(
        max_examples=examples * int(LONG_RUN) // 200 if LONG_RUN else examples,
        derandomize=not LONG_RUN,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=list(HealthCheck),
    )


FUZZ = fuzz_settings()


# Outcomes: ("value", v), ("none",) or ("raise", exception type).


def native_outcome(fn, none_declines=True):
    """none_declines: None is the engine's "not handled" (plans, uuid_from_string), not a value."""
    try:
        out = fn()
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return ("raise", type(e), e)
    return ("none",) if out is None and none_declines else ("value", out)


def model_outcome(fn):
    """As native_outcome; a decline carries the model's Declined: ("none", declined)."""
    try:
        out = fn()
    except Exception as e:  # noqa: BLE001
        return ("raise", type(e), e)
    return ("none", out) if isinstance(out, model.Declined) else ("value", out)


def expected_explanation(declined, rows):
    """The attributes of the Decline that explain() must return for the model's Declined."""
    out = dict(code=int(declined.reason), reason=model.R(declined.reason).name)
    if rows:
        key, attr = declined.column[:2] if declined.column else (None, None)
        out.update(row=declined.row, column=key, attr=attr, path=None, field=None)
    else:
        out.update(
            row=None, column=None, attr=None, path=declined.path_text(), field=declined.field()
        )
    out["value_type"] = (
        None if declined.value is model._MISSING else model.type_name(declined.value)
    )
    out["exception"] = (
        None if declined.exception is None else model.exception_text(declined.exception)
    )
    return out


def assert_same_explanation(explain, executed, expected, rows):
    """explain() against execute()'s outcome and the model's: None where a result was returned,
    the same exception where one was raised, and for a decline the model's reason and place.
    Keys, attributes and field names are the plan's own objects."""
    try:
        decline = explain()
    except Exception as e:  # noqa: BLE001
        assert executed[0] == "raise", f"explain raised {e!r}, execute {describe(executed)}"
        # The same exception; an unbound plan's message names the method that was called.
        message = str(executed[2])
        assert type(e) is executed[1], (e, executed[2])
        assert str(e) in (message, message.replace(".execute", ".explain", 1)), (e, executed[2])
        return
    assert executed[0] != "raise", f"explain returned {decline!r}, execute {describe(executed)}"
    if executed[0] == "value":
        assert decline is None, f"explain returned {decline!r} for an accepted input"
        return
    want = expected_explanation(expected[1], rows)
    got = {name: getattr(decline, name) for name in want}
    wrong = {
        k: (got[k], v)
        for k, v in want.items()
        if not (got[k] is v if k in ("column", "attr", "field") else got[k] == v)
    }
    assert not wrong, f"explain {decline!r}, model {expected[1]!r}: {wrong}"


def one_edit(draw, text, alphabet):
    """The text, or one character of it replaced, inserted or deleted (a near miss of a form)."""
    edit = draw(st.sampled_from(["none"] * 4 + ["replace", "insert", "delete"]))
    if edit == "none" or not text:
        return text
    i = draw(st.integers(0, len(text) - 1))
    c = draw(st.sampled_from(list(alphabet)))
    return {
        "replace": text[:i] + c + text[i + 1 :],
        "insert": text[:i] + c + text[i:],
        "delete": text[:i] + text[i + 1 :],
    }[edit]


def reachable_ids(*objs):
    """ids of the inputs and of everything inside them, for the "same object" checks."""
    seen, stack = set(), list(objs)
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        if isinstance(o, dict):
            stack += list(o.keys()) + list(o.values())
        elif isinstance(o, (list, tuple, set, frozenset)):
            stack += list(o)
    return seen


ISO_TYPES = (datetime.date, datetime.time, datetime.timedelta)


def same(a, b, inputs=frozenset(), path="result"):
    """Raises AssertionError naming the first difference between native a and model b.

    Where the model hands back one of the caller's own objects, the native side must return that
    very object; elsewhere the values must be equal and of exactly the same types.
    """
    if id(b) in inputs and a is not b:
        raise AssertionError(
            f"{path}: native built a new object where the input is kept: {a!r} vs {b!r}"
        )
    if type(a) is not type(b):
        raise AssertionError(
            f"{path}: type {type(a).__name__} vs {type(b).__name__}: {a!r} vs {b!r}"
        )
    t = type(a)
    if t is float:
        ok = (math.isnan(a) and math.isnan(b)) or (
            a == b and math.copysign(1, a) == math.copysign(1, b)
        )
    elif t is decimal.Decimal:
        ok = a.as_tuple() == b.as_tuple()
    elif t in (list, tuple):
        if len(a) != len(b):
            raise AssertionError(f"{path}: length {len(a)} vs {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, inputs, f"{path}[{i}]")
        return
    elif isinstance(a, Instance):
        same(
            object.__getattribute__(a, "__dict__"),
            object.__getattribute__(b, "__dict__"),
            inputs,
            f"{path}.__dict__",
        )
        return
    elif isinstance(a, dict):
        ka, kb = list(a), list(b)
        if len(ka) != len(kb):
            raise AssertionError(f"{path}: keys {ka!r} vs {kb!r}")
        for x, y in zip(ka, kb):
            same(x, y, inputs, f"{path} key")
            same(a[x], b[y], inputs, f"{path}[{x!r}]")
        return
    elif isinstance(a, (set, frozenset)):
        ok = len(a) == len(b) and sorted(map(repr, a)) == sorted(map(repr, b))
    elif isinstance(a, ISO_TYPES):
        ok = repr(a) == repr(b)
    elif isinstance(a, uuid.UUID):
        ok = a.int == b.int and a.is_safe == b.is_safe
    else:
        try:
            ok = a is b or a == b
        except Exception:  # noqa: BLE001
            ok = repr(a) == repr(b)
    if not ok:
        raise AssertionError(f"{path}: {a!r} vs {b!r}")


def assert_same_outcome(native, expected, inputs=frozenset()):
    if native[0] != expected[0] or (native[0] == "raise" and native[1] is not expected[1]):
        raise AssertionError(f"native {describe(native)}, model {describe(expected)}")
    if native[0] == "value":
        same(native[1], expected[1], inputs)


def describe(outcome):
    if outcome[0] == "raise":
        return f"raised {outcome[1].__name__}: {outcome[2]}"
    return "returned None" if outcome[0] == "none" else f"returned {outcome[1]!r}"


# Inputs.


class Text(str):
    pass


class Blob(bytes):
    pass


class Row(dict):
    def __missing__(self, key):
        return "from __missing__"


class Color(enum.Enum):
    RED = 1
    GREEN = "green"
    BLUE = (1, 2)


class Size(enum.IntEnum):
    S = 1
    M = 2
    L = 300


class Mode(enum.StrEnum):
    READ = "r"
    WRITE = "write"


class UUIDSub(uuid.UUID):
    pass


class Instance:
    """Base of the model classes the hydration tests build, so results compare by __dict__."""

    __slots__ = ()  # a subclass may still choose slots of its own


ENUMS = (Color, Size, Mode)
MEMBERS = [m for e in ENUMS for m in e]

SAMPLE_UUID = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
INTERESTING_TEXT = [
    "",
    " ",
    "  ",
    "\t\n\x0b\x0c\r ",
    "\x1c",
    "\x1f",
    "\x85",
    "\xa0",
    "\u3000",
    "a",
    "abc",
    "ab",
    "abcd",
    " a",
    "a ",
    "a\n",
    "a b",
    "a\x1f",
    "\u00e9",
    "\U0001f600",
    "\ud800",
    "a\udc80b",
    "0",
    "1",
    "5",
    "42",
    " 42 ",
    "-7",
    "+3",
    "1_000",
    "1__0",
    "_1",
    "\u0663",
    "4.0",
    "1e3",
    "1.50",
    "-0.0",
    "0.001",
    "1E+5",
    "12.34",
    "1.234",
    "100",
    "nan",
    "NaN",
    "-inf",
    "Infinity",
    "sNaN",
    "1e999",
    "9" * 400,
    "0x10",
    "true",
    "false",
    "True",
    "None",
    "r",
    "write",
    "RED",
    "S",
    "green",
    "2024-02-29",
    "2024-02-30",
    "2023-02-29",
    "2024-01-05T10:11:12",
    "2024-01-05T10:11:12+01:00",
    "2024-01-05 10:11",
    "20240105",
    "2024-W01-1",
    "10:11:12",
    "10:11:12.123456",
    "T10:11",
    "24:00",
    "10:11:12Z",
    SAMPLE_UUID,
    SAMPLE_UUID.upper(),
    SAMPLE_UUID.replace("-", ""),
    "{" + SAMPLE_UUID + "}",
    "urn:uuid:" + SAMPLE_UUID,
    "urn:uuid:{" + SAMPLE_UUID.replace("-", "") + "}",
    "URN:UUID:" + SAMPLE_UUID,
    "uuid:" + SAMPLE_UUID,
    "{" + SAMPLE_UUID,
    SAMPLE_UUID + "}",
    "{{" + SAMPLE_UUID + "}}",
    SAMPLE_UUID.replace("-", "", 1),
    " " + SAMPLE_UUID,
    "f" * 32,
    "0" * 32,
    "urn:uuid:",
    "{}",
    "[1, 2]",
    '{"a": 1}',
    "{bad",
    "null",
    '"x"',
    "1e400",
    "[",
    "NaN",
    "-Infinity",
]


@st.composite
def uuid_texts(draw):
    """Canonical UUID text in every form, sometimes damaged by one edit."""
    u = draw(st.uuids())
    digits = u.hex if draw(st.booleans()) else str(u)
    if draw(st.booleans()):
        digits = digits.upper()
    if draw(st.booleans()):
        digits = "{" + digits + "}"
    if draw(st.booleans()):
        digits = "urn:uuid:" + digits
    edit = draw(st.sampled_from(["none", "none", "replace", "delete", "insert"]))
    if edit != "none" and digits:
        # Mostly where the grammar is decided: hyphens, braces, the prefix and both ends.
        marks = [i for i, c in enumerate(digits) if c in "-{}:"] + [0, len(digits) - 1]
        i = draw(st.one_of(st.sampled_from(marks), st.integers(0, len(digits) - 1)))
        c = draw(st.sampled_from("0Fa-g{} ") | st.sampled_from(["\u00e9", "\ud800"]))
        digits = {
            "replace": digits[:i] + c + digits[i + 1 :],
            "delete": digits[:i] + digits[i + 1 :],
            "insert": digits[:i] + c + digits[i:],
        }[edit]
    return digits


any_chars = st.characters(blacklist_categories=())  # surrogates included
plain_text = st.one_of(
    st.sampled_from(INTERESTING_TEXT),
    st.text(any_chars, max_size=12),
    st.text(st.sampled_from(" \t\n\x0b\x0c\r\x1c\xa0a1-:."), max_size=6),
    uuid_texts(),
    st.dates().map(str),
    st.datetimes(timezones=st.none() | st.just(datetime.UTC)).map(
        lambda d: d.isoformat(sep=" " if d.microsecond % 2 else "T")
    ),
    st.times().map(datetime.time.isoformat),
    st.integers(-(10**30), 10**30).map(str),
    st.decimals(allow_nan=True, allow_infinity=True).map(str),
    st.floats().map(repr),
)
texts = st.one_of(plain_text, plain_text.map(Text), st.sampled_from(list(Mode)))

integers = st.one_of(
    st.integers(),
    st.integers(-(2**70), 2**70),
    st.sampled_from(
        [
            0,
            1,
            -1,
            2,
            3,
            5,
            10,
            2**31,
            -(2**31) - 1,
            2**63,
            -(2**63) - 1,
            10**20,
            10**400,
            2**128 - 1,
        ]
    ),
    st.sampled_from(list(Size)),
)
floats = st.one_of(
    st.floats(),
    st.sampled_from(
        [
            0.0,
            -0.0,
            3.0,
            3.5,
            0.1,
            0.3,
            1e308,
            1.7976931348623157e308,
            5e-324,
            math.inf,
            -math.inf,
            math.nan,
            1e20,
            2.0**63,
        ]
    ),
)
decimals = st.one_of(
    st.decimals(allow_nan=True, allow_infinity=True),
    st.sampled_from(
        [
            decimal.Decimal(s)
            for s in (
                "sNaN",
                "-sNaN",
                "NaN",
                "-0",
                "1.50",
                "1E+5",
                "0.001",
                "12.34",
                "1.23",
                "100",
                "-Infinity",
                "1E-30",
                "123456789.123456789",
            )
        ]
    ),
)
hashable_scalars = st.one_of(
    st.none(),
    st.booleans(),
    integers,
    floats,
    plain_text,
    st.binary(max_size=8),
    st.dates(),
    st.uuids(),
    st.sampled_from(MEMBERS),
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    integers,
    floats,
    decimals,
    texts,
    st.binary(max_size=40),
    st.binary(max_size=8).map(bytearray),
    st.binary(max_size=8).map(Blob),
    st.binary(max_size=4).map(memoryview),
    st.sampled_from([b"[1]", b'{"a": null}', b"\xff\xfe", b"12", b""]),
    st.dates(),
    st.datetimes(timezones=st.none() | st.just(datetime.UTC)),
    st.times(),
    st.timedeltas(),
    st.uuids(),
    st.uuids().map(lambda u: UUIDSub(int=u.int)),
    st.sampled_from(MEMBERS),
    st.sampled_from([object(), complex(1, 2), Ellipsis]),
)


def _dicts(children, keys):
    d = st.dictionaries(keys, children, max_size=4)
    return st.one_of(d, d.map(Row), d.map(collections.OrderedDict))


str_keys = st.one_of(st.sampled_from(["a", "b", "c", "x", ""]), plain_text)
mixed_keys = st.one_of(str_keys, st.sampled_from([1, None, (1, 2), 2.5, Mode.READ]))

values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        _dicts(children, mixed_keys),
        st.lists(hashable_scalars, max_size=4).map(set),
        st.lists(hashable_scalars, max_size=4).map(frozenset),
    ),
    max_leaves=8,
)


PATTERNS = [re.compile(p) for p in (r"\d", r"^a", r"^[a-z]+$", r"b|", r"\s")]


class NoSearch:
    pass


class SearchRaises:
    def search(self, s):
        raise RuntimeError("pattern broke")


# Values shaped for one type code, so that most examples get past the first column.

# Blank by the engine's rule (tab to carriage return, space) or only by Python's.
blankish = st.text(st.sampled_from(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u3000"), max_size=3)
iso_like = st.one_of(
    blankish,
    st.dates().map(str),
    st.datetimes().map(datetime.datetime.isoformat),
    st.times().map(datetime.time.isoformat),
    st.sampled_from(["", "  ", "\t", "\xa0", "x", "2024-02-30", "2024-01-05T10:11:12+01:00"]),
)
decimal_like = st.one_of(
    blankish,
    st.decimals(allow_nan=True, allow_infinity=True).map(str),
    st.sampled_from(
        [
            "1.50",
            " 1 ",
            "",
            "  ",
            "1_0",
            "NaN",
            "sNaN",
            "-inf",
            "1e999999999",
            "\u0663",
            "x",
            "12.345",
            "1.234",
            "0.001",
            "1E+5",
            "100",
        ]
    ),
    decimals,
    integers,
    floats,
)
numeric_like = st.one_of(
    integers,
    floats,
    decimals,
    st.sampled_from(["1", " 42 ", "1_000", "4.0", "1e3", "nan", "inf", "1e999", "x", "-0"]),
)
json_like = st.one_of(
    st.sampled_from(
        ["[1, 2]", '{"a": [null, true, 1.5]}', "{bad", "", "  ", "1e400", '"\\ud800"', "[" * 3]
    ),
    st.sampled_from([b"[1]", b"\xff", b'{"k": "v"}']),
    st.binary(max_size=6),
)
TYPED = {
    model.STR: texts,
    model.INT: numeric_like,
    model.FLOAT: numeric_like,
    model.BOOL: st.one_of(st.booleans(), st.sampled_from([0, 1, "true", "", [], [0]])),
    model.DATE: iso_like | st.dates() | st.datetimes(),
    model.DATETIME: iso_like | st.datetimes() | st.dates(),
    model.TIME: iso_like | st.times(),
    model.DECIMAL: decimal_like,
    model.UUID: st.one_of(
        uuid_texts(), st.uuids(), st.uuids().map(lambda u: UUIDSub(int=u.int)), blankish
    ),
    model.JSON: json_like,
    model.BYTES: st.one_of(
        st.binary(max_size=6),
        st.binary(max_size=6).map(bytearray),
        st.binary(max_size=6).map(Blob),
        texts,
    ),
    model.DURATION: st.one_of(st.timedeltas(), integers, floats, st.sampled_from(["90", True])),
}


def values_for(code):
    typed = TYPED.get(code)
    return values if typed is None else st.one_of(typed, typed, values)
