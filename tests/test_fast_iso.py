"""The native DATE, DATETIME and TIME parsers against the fromisoformat they stand in for.

Every text goes through the three entry points that parse ISO text (convert, RowPlan.execute and
FieldPlan.execute) under all three codes, and each outcome is compared with what the class's own
fromisoformat gives for the same text: the value, its exact type, fold, the kind of tzinfo (none,
the UTC singleton, or a timezone of its own with the same offset), or the exception's type and
message.
"""

import datetime as dt
import itertools
import pickle
import sys
import tracemalloc

import pytest
from field_plans import C, one_field
from fuzzing import fuzz_settings, one_edit
from helpers import assert_no_leak, assert_runs_clean
from hydration_cases import make_plan
from hypothesis import example, given
from hypothesis import strategies as st
from velmora import _dataengine as de

T = de.TypeCode
UTC = dt.UTC
CLASSES = {T.DATE: dt.date, T.DATETIME: dt.datetime, T.TIME: dt.time}
CODES = list(CLASSES)
ROW_PLANS = {code: make_plan([("v", "v", code, 0)]) for code in CODES}
FIELD_PLANS = {code: one_field(code) for code in CODES}
LIST_PLANS = {code: one_field(code, container=C.LIST) for code in CODES}


class Text(str):
    pass


def signature(value):
    """Everything about a parsed value that must agree: what the objects hold and how they
    behave (the value, its timezone and the timezone's offset are written in place)."""
    tz = getattr(value, "tzinfo", None)
    if tz is None:
        tz_kind = None
    elif tz is UTC:
        tz_kind = "the UTC singleton"
    else:
        offset = tz.utcoffset(None)
        tz_kind = (
            type(tz),
            type(offset),
            (offset.days, offset.seconds, offset.microseconds, hash(offset), repr(offset)),
            (tz.tzname(None), hash(tz), repr(tz), tz == dt.timezone(offset)),
            pickle.loads(pickle.dumps(tz)) == tz,
        )
    behaviour = (hash(value), pickle.loads(pickle.dumps(value)) == value, value.isoformat())
    return (type(value), value, repr(value), getattr(value, "fold", None), tz_kind, behaviour)


def outcome(fn):
    try:
        value = fn()
    except Exception as e:  # noqa: BLE001 - type and message are what is compared
        return ("raise", type(e), str(e))
    return ("value", signature(value)) if value is not None else ("none",)


def original(code, text):
    return outcome(lambda: CLASSES[code].fromisoformat(text))


def ascii_blank(text):
    return text.isascii() and all(c in "\t\n\x0b\x0c\r " for c in text)


def differences(code, text):
    """The entry points whose outcome for `text` differs from fromisoformat's, with both."""
    want = original(code, text)
    found = []

    got = outcome(lambda: de.convert(code, text))
    if got != want:
        found.append(("convert", got, want))

    # Hydration: blank text is None, non-ASCII text and parser errors decline the batch.
    rows = ROW_PLANS[code].execute([{"v": text}])
    if ascii_blank(text):
        expect_row = ("none",)
    elif not text.isascii() or want[0] == "raise":
        expect_row = ("declined",)
    else:
        expect_row = want
    if rows is None:
        got_row = ("declined",)
    elif rows[0]._original_values["v"] is not rows[0].v:
        got_row = ("snapshot holds another object",)
    else:
        got_row = outcome(lambda: rows[0].v)
    if got_row != expect_row:
        found.append(("RowPlan.execute", got_row, expect_row))

    # Validation: only a value of exactly the field's class is taken; anything else declines.
    result = FIELD_PLANS[code].execute({"f": text})
    expect_field = want if want[0] == "value" and want[1][0] is CLASSES[code] else ("declined",)
    got_field = ("declined",) if result is None else outcome(lambda: result["f"])
    if got_field != expect_field:
        found.append(("FieldPlan.execute", got_field, expect_field))
    return found


def assert_all_agree(texts):
    bad = [
        (code, t, d) for t in dict.fromkeys(texts) for code in CODES for d in differences(code, t)
    ]
    assert not bad, f"{len(bad)} disagreements, first: " + "\n".join(map(repr, bad[:8]))


# --- the grid ---------------------------------------------------------------------------------

YEARS = [
    1,
    2,
    4,
    99,
    100,
    400,
    999,
    1000,
    1582,
    1600,
    1900,
    1970,
    1999,
    2000,
    2023,
    2024,
    2100,
    2400,
    9998,
    9999,
    0,
]
MONTHS = range(0, 14)
DAYS = [0, 1, 9, 10, 27, 28, 29, 30, 31, 32]
HOURS = [0, 1, 9, 10, 12, 19, 20, 23, 24, 25, 99]
MINUTES = [0, 1, 30, 59, 60, 99]
SECONDS = [None, 0, 1, 30, 59, 60, 61]
FRACTIONS = [
    None,
    "0",
    "5",
    "05",
    "12",
    "123",
    "1234",
    "12345",
    "123456",
    "000000",
    "999999",
    "000001",
    "1234567",
    "0000000",
]
OFFSETS = [
    "",
    "Z",
    "z",
    "+00:00",
    "-00:00",
    "+00:01",
    "-00:01",
    "+01:00",
    "-01:00",
    "+05:30",
    "-05:30",
    "+14:00",
    "-12:00",
    "+23:59",
    "-23:59",
    "+24:00",
    "-24:00",
    "+00:60",
    "+0530",
    "+05",
    "+05:30:15",
    "+05:30:15.5",
    "+5:30",
    "+05:3",
    "+005:30",
    "UTC",
    " +05:30",
    "+05:30 ",
    "Z ",
    "ZZ",
    "+05:30Z",
]
SEPARATORS = ["T", " ", "t", "x", "_", "  ", ""]


def date_text(y, m, d):
    return f"{y:04d}-{m:02d}-{d:02d}"


def time_text(h, mi, s=None, frac=None, offset=""):
    text = f"{h:02d}:{mi:02d}"
    if s is not None:
        text += f":{s:02d}"
    if frac is not None:
        text += "." + frac  # without seconds this is a malformed text, kept on purpose
    return text + offset


DATE_TEXTS = [date_text(y, m, d) for y in YEARS for m in MONTHS for d in DAYS]
# Every hour, minute and second with a few fractions and offsets; every fraction and offset
# with boundary clock times.
TIME_TEXTS = [
    time_text(h, mi, s, f, o)
    for h, mi, s in itertools.product(HOURS, MINUTES, SECONDS)
    for f, o in itertools.product([None, "5", "123456"], ["", "Z", "+05:30"])
] + [
    time_text(h, mi, s, f, o)
    for h, mi, s in [(0, 0, 0), (23, 59, 59), (12, 30, None), (23, 59, 60), (24, 0, 0)]
    for f, o in itertools.product(FRACTIONS, OFFSETS)
]
DATETIME_TEXTS = [
    d + sep + t
    for d in ["2024-02-29", "2023-02-28", "0001-01-01", "9999-12-31", "2023-02-29", "2024-13-01"]
    for sep in SEPARATORS
    for t in [
        time_text(h, mi, s, f, o)
        for h, mi, s in [
            (0, 0, None),
            (0, 0, 0),
            (23, 59, 59),
            (10, 11, 12),
            (24, 0, 0),
            (23, 60, 0),
            (23, 59, 60),
        ]
        for f, o in itertools.product([None, "1", "123", "123456", "1234567"], OFFSETS)
    ]
]
FORMS = [
    # Other widths, formats and shapes of each field.
    "2024-1-05",
    "2024-01-5",
    "24-01-05",
    "02024-01-05",
    "+2024-01-05",
    "-2024-01-05",
    "20240105",
    "2024-W01",
    "2024-W01-1",
    "2024W011",
    "2024-001",
    "2024001",
    "2024-01",
    "2024",
    "2024-01-05-",
    "2024/01/05",
    "2024.01.05",
    "2024-01-05T",
    "2024-01-05 ",
    " 2024-01-05",
    "2024-01-05\n",
    "\t2024-01-05",
    "2024-01-05T10",
    "2024-01-05T1011",
    "2024-01-05T101112",
    "2024-01-05T10:11:12.",
    "2024-01-05T10:11:12,5",
    "2024-01-05T10:11:12.5.5",
    "2024-01-05T10:1:12",
    "2024-01-05T1:11:12",
    "2024-01-05T10:11:1",
    "2024-01-05T10:11:12+05:30:00",
    "2024-01-05T10:11:12-0800",
    "2024-01-05T10:11:12+08",
    "10",
    "1011",
    "101112",
    "10:11:12.",
    "10:11.5",
    "T10:11",
    "T10:11:12Z",
    "10:11:12 Z",
    "10:11:12+",
    "10:11:12-",
    "10:11:12+1",
    "",
    "-",
    ":",
    "T",
    "Z",
    "00:00",
    "00:00:00",
    "24:00",
    "24:00:00",
    "23:59:60",
    "00:00Z",
    "00:00-00:00",
    "00:00+00:00",
    # Non-ASCII look-alikes: full-width and Arabic-Indic digits, a BOM, a non-breaking space.
    "\uff12\uff10\uff12\uff14-01-05",
    "\u0662\u0660\u0662\u0664-01-05",
    "\ufeff2024-01-05",
    "2024-01-05\xa010:11",
    "2024-01-05T10:11\u2212 05:00",
    "2024\u201001-05",
    "2024-01-05T10:11:12\x00",
    "\x002024-01-05",
]


# The common forms with each byte replaced by a digit, by the bytes next to the digits and by
# each separator: their fixed-width stretches are checked eight bytes at a time, every byte of a
# stretch at once.
REPLACED_BYTES = [
    base[:i] + c + base[i + 1 :]
    for base in [
        "2024-02-29T10:11:12+05:30",
        "2024-02-29 23:59:59.123456Z",
        "2023-12-31T00:00",
        "2024-02-29T10:11:12.345Z",
        "2024-02-29T23:59:59.999999-23:59",
        "2024-02-29T10:11:12.000001",
    ]
    for i in range(len(base))
    for c in "/:09 T-+.Zt\x80,;@p\x7f"
]


@pytest.mark.parametrize(
    "name, texts",
    [
        ("replaced bytes", REPLACED_BYTES),
        ("dates", DATE_TEXTS),
        ("times", TIME_TEXTS),
        ("datetimes", DATETIME_TEXTS),
        ("other forms", FORMS),
    ],
)
def test_grid_agrees_with_fromisoformat(name, texts):
    assert_all_agree(texts)


def test_grid_holds_every_accepted_form():
    """The grid reaches each form the parsers take, at its boundaries, and their near misses."""
    samples = {
        T.DATE: ["0001-01-01", "9999-12-31", "2024-02-29", "2000-02-29", "1600-02-29"],
        T.DATETIME: [
            "2024-02-29",
            "9999-12-31T23:59:59.123456+05:30",
            "0001-01-01 00:00",
            "2024-02-29T10:11:12Z",
            "2023-02-28 23:59:59.1-23:59",
        ],
        T.TIME: [
            "00:00",
            "23:59",
            "23:59:59",
            "00:00:00.0",
            "23:59:59.999999",
            "12:30-00:00",
            "00:00:00+00:00",
            "23:59:59Z",
            "00:00:00.123456+23:59",
        ],
    }
    texts = set(DATE_TEXTS + TIME_TEXTS + DATETIME_TEXTS)
    for code, accepted in samples.items():
        for text in accepted:
            assert text in texts and original(code, text)[0] == "value", text
    for frac in FRACTIONS:
        assert time_text(23, 59, 59, frac) in texts
    for text in [
        "1900-02-29",
        "2100-02-29",
        "2023-02-29",
        "0000-01-01",
        "2024-04-31",
        "2024-00-10",
        "2024-13-01",
        "24:00:00",
        "23:60:00",
        "23:59:60",
    ]:
        assert text in texts


# --- hypothesis -------------------------------------------------------------------------------


def field(draw, width, high):
    """A number of about `width` digits: mostly in range and zero-padded, sometimes not."""
    value = draw(st.one_of(st.integers(0, high), st.integers(0, 10**width - 1)))
    pad = draw(st.sampled_from([width] * 8 + [width - 1, width + 1, 0]))
    return str(value).zfill(pad)


@st.composite
def grammar_texts(draw):
    """Texts built from the accepted grammar with random field values, sometimes damaged."""
    date = f"{field(draw, 4, 9999)}-{field(draw, 2, 12)}-{field(draw, 2, 31)}"
    time = f"{field(draw, 2, 23)}:{field(draw, 2, 59)}"
    if draw(st.booleans()):
        time += ":" + field(draw, 2, 59)
        if draw(st.booleans()):
            time += "." + draw(st.text("0123456789", min_size=0, max_size=8))
    sign = draw(st.sampled_from("+-"))
    time += draw(
        st.sampled_from(
            [
                "",
                "",
                "Z",
                sign + field(draw, 2, 23) + ":" + field(draw, 2, 59),
                sign + field(draw, 2, 23) + field(draw, 2, 59),
                "z",
            ]
        )
    )
    text = draw(
        st.sampled_from(
            [
                date,
                time,
                date + draw(st.sampled_from("T T t")) + time,
            ]
        )
    )
    return one_edit(draw, text, "09:-+.TZ ,\x00\u0663\uff10")


@fuzz_settings(1000)
@given(text=grammar_texts())
@example(text="2024-02-29T23:59:59.999999-23:59")
def test_grammar_texts_agree(text):
    assert_all_agree([text])


@fuzz_settings(500)
@given(
    text=st.text(st.characters(blacklist_categories=()), max_size=40)
    | st.text("0123456789-:.+TZ tz", max_size=40)
)
def test_arbitrary_text_agrees(text):
    assert_all_agree([text])


# --- edges ------------------------------------------------------------------------------------


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("text", ["2024-02-29", "2024-02-29T10:11:12+01:00", "10:11:12.5Z", "x"])
def test_str_subclass_keeps_its_route(code, text):
    # convert parses subclasses with the original call; the plans leave them as they are.
    assert outcome(lambda: de.convert(code, Text(text))) == original(code, Text(text))
    value = Text(text)
    rows = ROW_PLANS[code].execute([{"v": value}])
    assert rows[0].v is value
    assert FIELD_PLANS[code].execute({"f": value}) is None


@pytest.mark.parametrize(
    "code, text",
    [
        (T.DATETIME, "2024-02-29T10:11:12+05:30"),
        (T.DATETIME, "2024-02-29 10:11-00:01"),
        (T.TIME, "10:11:12.5+05:30"),
        (T.TIME, "00:00-23:59"),
    ],
)
def test_each_call_gets_its_own_timezone(code, text):
    a, b = de.convert(code, text), de.convert(code, text)
    o = CLASSES[code].fromisoformat(text)
    assert a.tzinfo is not b.tzinfo and a.tzinfo is not o.tzinfo
    assert a.tzinfo == b.tzinfo == o.tzinfo and type(a.tzinfo) is dt.timezone


@pytest.mark.parametrize(
    "text", ["2024-02-29T10:11Z", "2024-02-29T10:11+00:00", "2024-02-29T10:11:12.000001-00:00"]
)
def test_zero_offsets_give_the_utc_singleton(text):
    assert de.convert(T.DATETIME, text).tzinfo is UTC
    assert de.convert(T.TIME, text[11:]).tzinfo is UTC
    assert ROW_PLANS[T.DATETIME].execute([{"v": text}])[0].v.tzinfo is UTC
    assert FIELD_PLANS[T.TIME].execute({"f": text[11:]})["f"].tzinfo is UTC


@pytest.mark.parametrize("code", CODES)
def test_container_items_agree(code):
    texts = ["2024-02-29", "2024-02-29T10:11:12.5+01:00", "10:11", "23:59:59Z", "2023-02-29"]
    for items in itertools.permutations(texts, 2):
        wants = [original(code, t) for t in items]
        result = LIST_PLANS[code].execute({"f": list(items)})
        if all(w[0] == "value" and w[1][0] is CLASSES[code] for w in wants):
            assert [outcome(lambda v=v: v) for v in result["f"]] == wants
        else:
            assert result is None


@pytest.fixture
def tracing():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def made_objects(value):
    """The objects a parse makes for one value: the value, its own timezone and its offset."""
    tz = getattr(value, "tzinfo", None)
    return [value] if tz is None or tz is UTC else [value, tz, tz.utcoffset(None)]


@pytest.mark.parametrize(
    "code, text",
    [
        (T.DATETIME, "2024-02-29T10:11:12+05:30"),
        (T.DATETIME, "2024-02-29 10:11:12.5-00:01"),
        (T.DATETIME, "2024-02-29T10:11"),
        (T.DATE, "2024-02-29"),
        (T.TIME, "10:11:12+05:30"),
    ],
)
def test_objects_made_while_tracemalloc_traces(tracing, code, text):
    # Each object a parse makes is traced by tracemalloc, to the line that asked for it, as
    # fromisoformat's are: while tracemalloc traces, the headers are the interpreter's to write.
    plan = FIELD_PLANS[code]
    line = sys._getframe().f_lineno
    made = [
        de.convert(code, text),
        plan.execute({"f": fresh(text)})["f"],
        plan.execute_json('{"f": "%s"}' % text)["f"],
        ROW_PLANS[code].execute([{"v": fresh(text)}])[0].v,
    ]
    want = CLASSES[code].fromisoformat(text)
    for value in made:
        assert outcome(lambda v=value: v) == outcome(lambda: want)
        ours, theirs = made_objects(value), made_objects(want)
        assert len(ours) == len(theirs)
        for obj in ours:
            traceback = tracemalloc.get_object_traceback(obj)
            assert traceback is not None and line < traceback[0].lineno <= line + 5, obj


# --- leaks ------------------------------------------------------------------------------------


def fresh(text):
    return "".join(list(text))


LEAK_TEXTS = [
    (T.DATE, "2024-02-29"),
    (T.DATETIME, "2024-02-29T10:11:12.5"),
    (T.DATETIME, "2024-02-29 10:11Z"),
    (T.DATETIME, "2024-02-29T10:11:12-05:30"),
    (T.TIME, "10:11:12+05:30"),
    (T.TIME, "10:11"),
    # Declined to the original, which parses them or raises.
    (T.DATETIME, "2024-02-29T10:11:12,5"),
    (T.TIME, "T10:11"),
    (T.DATE, "2023-02-29"),
    (T.DATETIME, "2024-02-29T24:00"),
    (T.TIME, "10:11:12.1234567"),
]


@pytest.mark.parametrize("code, text", LEAK_TEXTS)
def test_no_leak(code, text):
    def call():
        try:
            de.convert(code, fresh(text))
        except ValueError:
            pass
        ROW_PLANS[code].execute([{"v": fresh(text)}])
        FIELD_PLANS[code].execute({"f": fresh(text)})

    assert_no_leak(call)


NO_C_DATETIME = """
import sys
sys.modules["_datetime"] = None  # the pure-Python datetime
import datetime
from velmora import _dataengine as de
for code, cls in [(5, datetime.date), (6, datetime.datetime), (7, datetime.time)]:
    for text in ["2024-02-29", "2024-02-29T10:11:12.5+05:30", "10:11Z", "x"]:
        try:
            want = ("value", repr(cls.fromisoformat(text)))
        except Exception as e:
            want = ("raise", type(e), str(e))
        try:
            got = ("value", repr(de.convert(code, text)))
        except Exception as e:
            got = ("raise", type(e), str(e))
        assert got == want, (code, text, got, want)
print("ok")
"""


def test_pure_python_datetime_is_parsed_by_its_own_fromisoformat():
    assert_runs_clean(NO_C_DATETIME)
