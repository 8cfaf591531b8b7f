"""The direct route to the JSON scanner against json.loads, the call it stands in for.

Every text goes through convert and RowPlan.execute; each outcome is compared with json.loads on
the same text: the value with the exact type of everything in it, or the exception's type and
message (convert), or the text itself kept (hydration). Whether the route or json.loads answered
is read from the engine's count of the route's own answers: a monitoring tool watching json.loads
would turn the route off.

What Python code can change about json.loads is changed in child processes (the route stays
off for good once it has seen a change), each checking that the engine then follows json.loads.
"""

import builtins
import json
import json.decoder
import math
import re
import sys

import pytest
from field_plans import one_field
from fuzzing import fuzz_settings, one_edit
from helpers import assert_no_leak, assert_runs_clean, in_child, run_in_child
from hydration_cases import make_plan
from hypothesis import example, given
from hypothesis import strategies as st
from velmora import _dataengine as de

T = de.TypeCode
LOADS = json.loads
ROW_PLAN = make_plan([("v", "v", T.JSON, 0)])
# 1 where this build has the route (test_version_fence.py says where that is); elsewhere it never
# answers, and every check below expects 0 answers.
ROUTE = int(de._fast_paths()["json_route"])


def canonical(v):
    """A value with the exact type of every part, floats by their text (NaN, -0.0)."""
    t = type(v)
    if t is float:
        return (t, repr(v), math.copysign(1, v))
    if t is list:
        return (t, [canonical(x) for x in v])
    if t is dict:
        return (t, [(canonical(k), canonical(x)) for k, x in v.items()])
    return (t, v)


def outcome(fn):
    try:
        value = fn()
    except Exception as e:  # noqa: BLE001 - type and message are what is compared
        return ("raise", type(e), str(e))
    return ("value", canonical(value))


def answered(fn, *args):
    """fn(*args) (or the exception it raised) and how many texts the route answered itself."""
    before = de._json_route_answers()
    try:
        out = fn(*args)
    except Exception as e:  # noqa: BLE001
        out = e
    return out, de._json_route_answers() - before


def differences(text):
    want = outcome(lambda: LOADS(text))
    found = []
    got = outcome(lambda: de.convert(T.JSON, text))
    if got != want:
        found.append(("convert", got, want))
    rows = ROW_PLAN.execute([{"v": text}])
    if rows is None:
        got_row = ("declined",)
    elif rows[0]._original_values["v"] is not rows[0].v:
        got_row = ("snapshot holds another object",)
    elif want[0] == "raise":
        got_row = ("kept",) if rows[0].v is text else ("value", canonical(rows[0].v))
    else:
        got_row = outcome(lambda: rows[0].v)
    expect_row = ("kept",) if want[0] == "raise" else want
    if got_row != expect_row:
        found.append(("RowPlan.execute", got_row, expect_row))
    return found


def assert_all_agree(texts):
    bad = [(t, d) for t in dict.fromkeys(texts) for d in differences(t)]
    assert not bad, f"{len(bad)} disagreements, first: " + "\n".join(map(repr, bad[:8]))


# --- the grid ---------------------------------------------------------------------------------

JSON_SPACE = " \t\n\r"
OTHER_SPACE = ["\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0", "\u2028", "\u3000", "\ufeff", "\x00"]
DOCUMENTS = [
    # Containers, empty and nested.
    "[]",
    "{}",
    "[[]]",
    "[{}]",
    '{"a": {}}',
    '{"a": []}',
    "[[], {}, [[]]]",
    '{"": ""}',
    '{"a": 1, "a": 2}',
    '{"b": 1, "a": 2}',
    "[1, [2, [3, [4]]]]",
    '[{"k": [{"k": null}]}]',
    # Scalars.
    "null",
    "true",
    "false",
    "0",
    "-0",
    "1",
    "-1",
    "42",
    "1.5",
    "-0.0",
    "0.0",
    "1e5",
    "1E+5",
    "1e-5",
    "2.5E-3",
    "1e400",
    "-1e400",
    "1.7976931348623157e308",
    "5e-324",
    "4.9e-325",
    "123456789012345678901234567890",
    "-" + "9" * 100,
    "1" * 4300,
    "1" * 4301,
    "0.1",
    "3.141592653589793238462643383279",
    "NaN",
    "Infinity",
    "-Infinity",
    "[NaN, -Infinity]",
    # Strings: non-ASCII text, every escape, surrogates, control characters.
    '"abc"',
    '""',
    '"\\u00e9"',
    '"é"',
    '"日本語"',
    '"\U0001f600"',
    '"\\ud83d\\ude00"',
    '"\\ud800"',
    '"\\udc00\\ud800"',
    '"\\n\\t\\r\\b\\f\\/\\\\\\""',
    '"\\u0000"',
    '"\x7f"',
    '"\u2028"',
    '{"\u00e9t\u00e9": ["\\u00e9", 1, 2.5]}',
    '"' + "x" * 1000 + '"',
    '["a", "a", "a"]',
    # Not JSON, or not all of it.
    "",
    "nan",
    "inf",
    "-NaN",
    "+1",
    "01",
    "1.",
    ".5",
    "1e",
    "0x10",
    "tru",
    "nul",
    "True",
    "None",
    "[",
    "]",
    "{",
    "}",
    "[1,]",
    '{"a": 1,}',
    "[1 2]",
    '{"a" 1}',
    "{1: 2}",
    "{'a': 1}",
    '"\\x"',
    '"\\u12"',
    '"\n"',
    '"\t"',
    '"unterminated',
    "[1] x",
    "[1][2]",
    "1 2",
    "{} {}",
    "[]]",
    "\ufeff[]",
    "[]\ufeff",
    "\ufeff",
    "//",
    "/* */ 1",
    "\x00",
    "[\x00]",
]


def spaced(ws):
    """Documents with `ws` before, after, around and inside them."""
    return [
        ws + "1",
        "1" + ws,
        ws * 3 + "[]" + ws * 2,
        "[" + ws + "1" + ws + "," + ws + "2" + ws + "]",
        "{"
        + ws
        + '"a"'
        + ws
        + ":"
        + ws
        + "1"
        + ws
        + ","
        + ws
        + '"b"'
        + ws
        + ":"
        + ws
        + "["
        + ws
        + "]"
        + ws
        + "}",
        ws,
        ws + '"x' + ws + 'y"' + ws,
        "[" + ws + "]",
    ]


NESTED = [o * d + c * d for d in range(1, 60) for o, c in (("[", "]"), ('{"k":', "}"))] + [
    '{"k":' * d + "[" * d + "1" + "]" * d + "}" * d for d in (1, 10, 50)
]


@pytest.mark.parametrize(
    "name, texts",
    [
        ("documents", DOCUMENTS),
        ("json whitespace", [t for ws in JSON_SPACE for t in spaced(ws)] + spaced(JSON_SPACE)),
        ("other whitespace", [t for ws in OTHER_SPACE for t in spaced(ws)]),
        ("with whitespace", [JSON_SPACE + d + JSON_SPACE[::-1] for d in DOCUMENTS]),
        (
            "trailing data",
            [d + x for d in DOCUMENTS[:40] for x in ("x", " x", "]", ",", " 1", "\x0b")],
        ),
        ("nesting", NESTED),
    ],
)
def test_grid_agrees_with_loads(name, texts):
    assert_all_agree(texts)


def test_whitespace_is_what_the_decoder_skips():
    """A one-character prefix is skipped exactly when the decoder's WHITESPACE matches it."""
    chars = [chr(c) for c in range(0x3100)] + ["\ufeff", "\U0001f600", "\udc80"]
    assert_all_agree(c + "1" for c in chars)
    assert {c for c in chars if json.decoder.WHITESPACE.match(c).end()} == set(JSON_SPACE)


def test_the_route_answers_what_it_accepts():
    """Accepted documents are answered without running json.loads; the rest reach it."""
    accepted = ["[]", ' {"a": [1, 2.5, null]} ', '\t"\u00e9"\n', "NaN", "1" * 4300]
    declined = ["[1] x", "\ufeff[]", "", "{bad", "1" * 4301, "\x0b1"]
    json.loads("[]")  # catches up with any monitoring change made by an earlier test
    for text in accepted:
        assert answered(de.convert, T.JSON, text)[1] == ROUTE, text
        assert answered(ROW_PLAN.execute, [{"v": text}])[1] == ROUTE, text
    for text in declined:
        assert answered(de.convert, T.JSON, text)[1] == 0, text
        assert answered(ROW_PLAN.execute, [{"v": text}])[1] == 0, text
    # bytes and str subclasses keep going to json.loads.
    for raw in [b"[1]", type("Text", (str,), {})("[1]")]:
        assert answered(de.convert, T.JSON, raw) == ([1], 0)


def test_validation_still_declines_json():
    assert one_field(T.JSON).execute({"f": "[1]"}) is None


# --- hypothesis -------------------------------------------------------------------------------

json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(-(10**40), 10**40)
    | st.floats()
    | st.text(st.characters(blacklist_categories=()), max_size=8),
    lambda children: (
        st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=4), children, max_size=4)
    ),
    max_leaves=12,
)


@st.composite
def json_texts(draw):
    """json.dumps of a random value in a random layout, sometimes damaged by one edit."""
    value = draw(json_values)
    text = json.dumps(
        value,
        ensure_ascii=draw(st.booleans()),
        indent=draw(st.sampled_from([None, None, 0, 2, "\t", "\r\n"])),
        separators=draw(st.sampled_from([None, (",", ":"), (" ,\t", " : ")])),
    )
    text = draw(st.text(JSON_SPACE, max_size=3)) + text + draw(st.text(JSON_SPACE, max_size=3))
    return one_edit(draw, text, '[]{}",:0e.-\\ \x0b\ufeffa\u00e9')


@fuzz_settings(1000)
@given(text=json_texts())
@example(text='\r\n{"\\ud800": [1e400, -0.0, NaN]}\t')
def test_json_texts_agree(text):
    assert_all_agree([text])


@fuzz_settings(500)
@given(
    text=st.text(st.characters(blacklist_categories=()), max_size=30)
    | st.text('[]{}",:0123456789.eE+-tfnrulasNIy \t\n\r\x0b\\', max_size=30)
)
def test_arbitrary_text_agrees(text):
    assert_all_agree([text])


# --- leaks ------------------------------------------------------------------------------------


def fresh(text):
    return "".join(list(text))


@pytest.mark.parametrize(
    "text",
    [
        '{"a": [1, 2.5, "\u00e9", null, {"b": true}]}',
        " [] ",
        "1" * 500,
        '"\\ud800"',
        # Declined to json.loads.
        "[1] x",
        "\ufeff[]",
        "{bad",
        "[" * 3000 + "]" * 3000,
    ],
)
def test_no_leak(text):
    def call():
        try:
            de.convert(T.JSON, fresh(text))
        except (ValueError, RecursionError):
            pass
        ROW_PLAN.execute([{"v": fresh(text)}])

    assert_no_leak(call, calls=500 if len(text) > 1000 else 2000)


# --- what Python code can change --------------------------------------------------------------

PATCH_DOCS = ["[1, 2.5]", ' {"a": [1, "\u00e9"]} ', "1", "\x0b1", "[1] x", "NaN", "\t[]\n", "bad"]


# The decoder's verdicts on a text, by the name outcome() records.
REJECTIONS = ("JSONDecodeError", "ValueError", "UnicodeDecodeError", "RecursionError")


def follow_a_change(patch, undo, fast):
    """Run in a child process: checks that the engine agrees with json.loads (the function the
    engine cached, whatever the json module's attribute now holds) on every document, and
    whether the route answered (both calls) or json.loads did; then runs `patch`, checks again,
    runs `undo`, checks again. The changes run with the names below (LOADS, DECODER, ORIGINAL,
    check, ...)."""
    loads = json.loads
    decoder_cls = json.decoder.JSONDecoder
    decoder = json._default_decoder
    original = dict(
        decode=decoder_cls.decode,
        raw_decode=decoder_cls.raw_decode,
        scan_once=decoder.scan_once,
        kwdefaults=dict(loads.__kwdefaults__),
    )
    plan = make_plan([("v", "v", T.JSON, 0)])

    def outcome(fn):
        try:
            return ("value", repr(fn()))
        except Exception as e:
            return ("raise", type(e).__name__, str(e))

    def check(stage, fast):
        for doc in PATCH_DOCS:
            want = outcome(lambda: loads(doc))
            before = de._json_route_answers()
            try:
                got = ("value", de.convert(T.JSON, doc))
            except Exception as e:
                got = ("raise", e)
            rows = plan.execute([{"v": doc}])
            answers = de._json_route_answers() - before
            if got[0] == "value":
                got = ("value", repr(got[1]))
            else:
                got = ("raise", type(got[1]).__name__, str(got[1]))
            assert got == want, (stage, doc, got, want)
            # A text the decoder rejects is kept; any other failure is not the text's.
            kept = want[0] == "raise" and want[1] in REJECTIONS
            if want[0] == "raise" and not kept:
                assert rows is None, (stage, doc, rows)
                continue
            assert (rows[0].v is doc) if kept else (repr(rows[0].v) == want[1]), (stage, doc, rows)
            if fast is not None and not kept:
                assert answers == (2 if fast and ROUTE else 0), (stage, doc, answers, "of 2")

    names = dict(
        builtins=builtins,
        json=json,
        re=re,
        sys=sys,
        LOADS=loads,
        JSONDecoder=decoder_cls,
        DECODER=decoder,
        ORIGINAL=original,
        FLOATS_AS_TEXT=decoder_cls(parse_float=str).scan_once,
        check=check,
    )
    check("before", fast=True)
    exec(patch, names)
    check("changed", fast=fast)
    exec(undo, names)
    check("undone", fast=None)


# (name, change, undo, whether the route still answers after the change; None: either may)
PATCHES = [
    (
        "default decoder rebound",
        "json._default_decoder = JSONDecoder(parse_int=float)",
        "json._default_decoder = DECODER",
        False,
    ),
    (
        "JSONDecoder.decode replaced",
        "JSONDecoder.decode = lambda self, s, _w=None: ['decode', ORIGINAL['decode'](self, s)]",
        "JSONDecoder.decode = ORIGINAL['decode']",
        False,
    ),
    (
        "JSONDecoder.raw_decode replaced",
        "def raw_decode(self, s, idx=0):\n"
        "    obj, end = ORIGINAL['raw_decode'](self, s, idx)\n"
        "    return ['raw', obj], end\n"
        "JSONDecoder.raw_decode = raw_decode",
        "JSONDecoder.raw_decode = ORIGINAL['raw_decode']",
        False,
    ),
    ("JSONDecoder.decode set to itself", "JSONDecoder.decode = JSONDecoder.decode", "", False),
    (
        "scan_once descriptor on the class",
        "JSONDecoder.scan_once = property(lambda self: FLOATS_AS_TEXT)",
        "del JSONDecoder.scan_once",
        False,
    ),
    (
        "__getattribute__ on the class",
        "def ga(self, name):\n"
        "    v = object.__getattribute__(self, name)\n"
        "    return FLOATS_AS_TEXT if name == 'scan_once' else v\n"
        "JSONDecoder.__getattribute__ = ga",
        "del JSONDecoder.__getattribute__",
        False,
    ),
    (
        "scan_once set on the instance",
        "DECODER.scan_once = FLOATS_AS_TEXT",
        "DECODER.scan_once = ORIGINAL['scan_once']",
        False,
    ),
    (
        "the Python scanner on the instance",
        "DECODER.scan_once = json.scanner.py_make_scanner(DECODER)",
        "DECODER.scan_once = ORIGINAL['scan_once']",
        False,
    ),
    (
        "scan_once set by a specialized store",
        "def store(obj, value):\n"
        "    obj.scan_once = value\n"
        "for _ in range(500):\n"
        "    store(DECODER, ORIGINAL['scan_once'])\n"
        "check('same object stored', fast=True)\n"
        "store(DECODER, FLOATS_AS_TEXT)",
        "store(DECODER, ORIGINAL['scan_once'])",
        False,
    ),
    (
        "a key of another type in the instance's dict",
        "class Key:\n"
        "    def __hash__(self):\n"
        "        return hash('scan_once')\n"
        "    def __eq__(self, other):\n"
        "        return other == 'scan_once'\n"
        "vars(DECODER)[Key()] = FLOATS_AS_TEXT",
        "",
        False,
    ),
    (
        "scan_once set through a str subclass name",
        "class Name(str):\n    pass\nsetattr(DECODER, Name('scan_once'), FLOATS_AS_TEXT)",
        "DECODER.scan_once = ORIGINAL['scan_once']",
        False,
    ),
    (
        "an attribute the route does not read set on the instance",
        "DECODER.strict = False",
        "DECODER.strict = True",
        None,
    ),
    (
        "decode set on the instance",
        "DECODER.decode = lambda s: ['instance', s]",
        "del DECODER.decode",
        False,
    ),
    (
        "raw_decode set on the instance",
        "DECODER.raw_decode = lambda s, idx: (['instance'], len(s))",
        "del DECODER.raw_decode",
        False,
    ),
    (
        "the instance's __dict__ replaced while the old one lives on",
        "OLD = DECODER.__dict__\nDECODER.__dict__ = dict(OLD, scan_once=FLOATS_AS_TEXT)",
        "DECODER.__dict__ = OLD",
        False,
    ),
    (
        "the instance's __class__ changed",
        "class Sub(JSONDecoder):\n"
        "    def decode(self, s):\n"
        "        return ['sub', super().decode(s)]\n"
        "DECODER.__class__ = Sub",
        "DECODER.__class__ = JSONDecoder",
        False,
    ),
    (
        "json.loads.__code__ replaced",
        "CODE = LOADS.__code__\n"
        "def fake(s, *, cls=None, object_hook=None, parse_float=None, parse_int=None,\n"
        "         parse_constant=None, object_pairs_hook=None, **kw):\n"
        "    return ['fake', s]\n"
        "LOADS.__code__ = fake.__code__",
        "LOADS.__code__ = CODE",
        False,
    ),
    (
        "json.loads keyword default changed in place",
        "LOADS.__kwdefaults__['parse_int'] = float",
        "LOADS.__kwdefaults__['parse_int'] = None",
        False,
    ),
    (
        "json.loads keyword defaults replaced",
        "LOADS.__kwdefaults__ = dict(ORIGINAL['kwdefaults'], parse_float=str)",
        "LOADS.__kwdefaults__ = ORIGINAL['kwdefaults']",
        False,
    ),
    (
        "json.loads positional defaults set",
        "LOADS.__defaults__ = ('unused',)",
        "LOADS.__defaults__ = None",
        False,
    ),
    (
        "decode's whitespace pattern replaced",
        "DEFAULTS = JSONDecoder.decode.__defaults__\n"
        "JSONDecoder.decode.__defaults__ = (re.compile(r'[ \\t\\n\\r\\x0b]*').match,)",
        "JSONDecoder.decode.__defaults__ = DEFAULTS",
        False,
    ),
    (
        "decode's code replaced",
        "CODE = JSONDecoder.decode.__code__\n"
        "def decode(self, s, _w=None):\n"
        "    return ['code', s]\n"
        "JSONDecoder.decode.__code__ = decode.__code__",
        "JSONDecoder.decode.__code__ = CODE",
        False,
    ),
    (
        "raw_decode's code replaced",
        "CODE = JSONDecoder.raw_decode.__code__\n"
        "def raw_decode(self, s, idx=0):\n"
        "    return ['code', s], len(s)\n"
        "JSONDecoder.raw_decode.__code__ = raw_decode.__code__",
        "JSONDecoder.raw_decode.__code__ = CODE",
        False,
    ),
    (
        "builtins.len replaced",
        "REAL_LEN = len\nbuiltins.len = lambda o: REAL_LEN(o) + (type(o) is str)",
        "builtins.len = REAL_LEN",
        False,
    ),
    (
        "len shadowed in json.decoder",
        "json.decoder.len = lambda o: 0",
        "del json.decoder.len",
        False,
    ),
    (
        "isinstance shadowed in json",
        "json.isinstance = lambda o, t: False",
        "del json.isinstance",
        False,
    ),
    (
        "builtins.str replaced",
        "REAL_STR = str\nclass Str(REAL_STR):\n    pass\nbuiltins.str = Str",
        "builtins.str = REAL_STR",
        False,
    ),
    (
        "a global added by a non-str key equal to a watched name",
        "class Name(str):\n    pass\nvars(json)[Name('isinstance')] = lambda o, t: False",
        "del vars(json)['isinstance']",
        False,
    ),
    (
        "json module dict cleared and restored",
        "SAVED = dict(vars(json))\nvars(json).clear()\nvars(json).update(SAVED)",
        "",
        False,
    ),
    # Changes the route does not depend on: it keeps answering.
    (
        "json.loads rebound in the module",
        "json.loads = lambda s: 'other'",
        "json.loads = LOADS",
        True,
    ),
    ("unrelated names set", "builtins._ = 1\njson.extra = 2\njson.decoder.extra = 3", "", True),
    ("the same scan_once stored again", "DECODER.scan_once = ORIGINAL['scan_once']", "", True),
]


@pytest.mark.parametrize("name, patch, undo, fast", PATCHES, ids=[p[0] for p in PATCHES])
def test_engine_follows_json_loads_through_a_change(name, patch, undo, fast):
    run_in_child(follow_a_change, patch, undo, fast)


@pytest.mark.parametrize("setter", ["settrace", "setprofile"])
@in_child
def test_a_tracer_or_profiler_sees_json_loads_run(setter):
    install = getattr(sys, setter)
    calls = []

    def tracer(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_qualname)

    de.convert(T.JSON, "[1]")
    install(tracer)
    assert de.convert(T.JSON, "[1]") == [1]
    install(None)
    assert "JSONDecoder.decode" in calls, calls
    calls.clear()
    de.convert(T.JSON, "[1]")
    assert calls == [], calls


# --- sys.monitoring ---------------------------------------------------------------------------

MON = sys.monitoring
EVENTS = MON.events
PROBE_TOOL = 3
REPLACED = {
    "loads": json.loads.__code__,
    "decode": json.decoder.JSONDecoder.decode.__code__,
    "raw_decode": json.decoder.JSONDecoder.raw_decode.__code__,
}
# The events a tool can ask for on the code of one function.
LOCAL_EVENTS = ["PY_START", "PY_RETURN", "CALL", "LINE", "INSTRUCTION", "JUMP", "BRANCH"]


class Monitor:
    """One sys.monitoring tool that records the events it is told of in the replaced functions."""

    def __init__(self):
        self.seen = []
        MON.use_tool_id(PROBE_TOOL, "json-route-probe")

    def record(self, name, action=None):
        def callback(code, *args):
            if code in REPLACED.values():
                self.seen.append((name, code.co_qualname))
                if action:
                    action()

        MON.register_callback(PROBE_TOOL, getattr(EVENTS, name), callback)

    def events_of(self, fn, *args):
        """The events recorded while fn(*args) ran, with its result or exception."""
        self.seen.clear()
        try:
            out = fn(*args)
        except Exception as e:  # noqa: BLE001 - compared as an outcome
            out = e
        return out, list(self.seen)

    def close(self):
        MON.set_events(PROBE_TOOL, 0)
        for code in REPLACED.values():
            MON.set_local_events(PROBE_TOOL, code, 0)
        for name in LOCAL_EVENTS:
            MON.register_callback(PROBE_TOOL, getattr(EVENTS, name), None)
        MON.free_tool_id(PROBE_TOOL)


@pytest.fixture
def monitor():
    m = Monitor()
    try:
        yield m
    finally:
        m.close()


def json_column(text):
    return ROW_PLAN.execute([{"v": text}])[0].v


def test_a_monitoring_callback_that_raises_reaches_the_caller(monitor):
    def refuse():
        raise RuntimeError("monitor says no")

    monitor.record("PY_START", refuse)
    MON.set_local_events(PROBE_TOOL, json.loads.__code__, EVENTS.PY_START)
    with pytest.raises(RuntimeError, match="monitor says no"):
        de.convert(T.JSON, "[1]")
    # Not the decoder's verdict on the text: the column does not keep it, the batch declines.
    assert ROW_PLAN.execute([{"v": "[1]"}]) is None


@pytest.mark.parametrize("event", LOCAL_EVENTS)
@pytest.mark.parametrize("function", list(REPLACED))
def test_local_events_on_a_replaced_function_are_seen(monitor, function, event):
    monitor.record(event)
    MON.set_local_events(PROBE_TOOL, REPLACED[function], getattr(EVENTS, event))
    text = '{"a": [1, 2]}'
    want = monitor.events_of(json.loads, text)  # none for the jumps loads does not make
    assert monitor.events_of(de.convert, T.JSON, text) == want
    assert monitor.events_of(json_column, text) == want
    assert answered(de.convert, T.JSON, text) == ({"a": [1, 2]}, 0)


@pytest.mark.parametrize("event", ["PY_START", "LINE", "CALL"])
def test_global_events_are_seen(monitor, event):
    monitor.record(event)
    MON.set_events(PROBE_TOOL, getattr(EVENTS, event))
    text = "[1, 2.5]"
    want = monitor.events_of(json.loads, text)
    assert {qualname for _, qualname in want[1]} == {
        "loads",
        "JSONDecoder.decode",
        "JSONDecoder.raw_decode",
    }
    # The first call after a change of events included: the code has not run since.
    for _ in range(3):
        assert monitor.events_of(de.convert, T.JSON, text) == want
        assert monitor.events_of(json_column, text) == want


@pytest.mark.parametrize(
    "switch_on, switch_off",
    [
        (
            lambda: MON.set_events(PROBE_TOOL, EVENTS.PY_START),
            lambda: MON.set_events(PROBE_TOOL, 0),
        ),
        (
            lambda: MON.set_local_events(PROBE_TOOL, REPLACED["raw_decode"], EVENTS.LINE),
            lambda: MON.set_local_events(PROBE_TOOL, REPLACED["raw_decode"], 0),
        ),
    ],
    ids=["global", "local"],
)
def test_the_route_comes_back_when_events_are_removed(monitor, switch_on, switch_off):
    monitor.record("PY_START")
    monitor.record("LINE")
    de.convert(T.JSON, "[1]")  # brings the code up to date with earlier tests' events
    assert answered(de.convert, T.JSON, "[1]") == ([1], ROUTE)
    switch_on()
    assert answered(de.convert, T.JSON, "[1]") == ([1], 0)
    switch_off()
    # json.loads runs once more (its code catches up with the change), then the route answers.
    de.convert(T.JSON, "[1]")
    assert answered(de.convert, T.JSON, "[1]") == ([1], ROUTE)
    assert answered(ROW_PLAN.execute, [{"v": "[1]"}])[1] == ROUTE


def test_events_on_other_code_leave_the_route_on(monitor):
    def elsewhere():
        return 1

    monitor.record("PY_START")
    MON.set_local_events(PROBE_TOOL, elsewhere.__code__, EVENTS.PY_START)
    de.convert(T.JSON, "[1]")
    assert answered(de.convert, T.JSON, "[1]") == ([1], ROUTE)


@in_child
def test_a_monitoring_callback_that_changes_everything_mid_batch():
    plan = make_plan([("v", "v", T.JSON, 0), ("w", "w", T.JSON, 0)])
    rows = []
    calls = []

    def on_start(code, offset):
        # Mid-batch: the tool switches itself off and back on, and the batch's rows change.
        calls.append(code)
        n = len(calls)
        if n % 3 == 0:
            MON.set_local_events(PROBE_TOOL, json.loads.__code__, 0)
        if n % 5 == 0:
            MON.set_events(PROBE_TOOL, EVENTS.PY_START)
        if n % 7 == 0:
            MON.set_events(PROBE_TOOL, 0)
            MON.set_local_events(PROBE_TOOL, json.loads.__code__, EVENTS.PY_START)
        if rows:
            rows[-1]["v"] = "[2]"
            del rows[0]
        try:  # refused while the batch runs; accepted between batches
            plan.add("x", "x", T.JSON, 0)
        except RuntimeError:
            pass

    MON.use_tool_id(PROBE_TOOL, "mutating-probe")
    MON.register_callback(PROBE_TOOL, EVENTS.PY_START, on_start)
    MON.set_local_events(PROBE_TOOL, json.loads.__code__, EVENTS.PY_START)
    for _ in range(20):
        rows[:] = [{"v": "[1]", "w": '{"a": 2}'} for _ in range(50)]
        out = plan.execute(rows)
        assert out is None or all(type(o).__name__ == "Model" for o in out), out
    assert calls


# --- recursion limits -------------------------------------------------------------------------

# Prints, as JSON, the outcome of documents nested around the depth where the scanner gives up,
# and of a small document converted at Python call depths around the recursion limit, each
# through convert and RowPlan.execute. With "original" the route is switched off first, so both
# runs can be compared line for line. A fresh interpreter runs it as a script: the depths are
# counted from the top of the stack, which a test runner's frames would have used up in part.
DEPTHS = """
import json, json.decoder, sys
from velmora import _dataengine as de
if "@ROUTE@" == "original":
    json.decoder.JSONDecoder.decode = json.decoder.JSONDecoder.decode

class Model:
    pass

plan = de.RowPlan()
plan.set_model(Model, lambda v, **kw: v, "Model")
plan.add("v", "v", 10, 0)

def outcome(text):
    try:
        converted = ("value", len(repr(de.convert(10, text))))
    except Exception as e:
        converted = ("raise", type(e).__name__, str(e))
    rows = plan.execute([{"v": text}])
    hydrated = "kept" if rows[0].v is text else len(repr(rows[0].v))
    return [converted, hydrated]

def nested(depth, shape):
    return shape[0] * depth + shape[1] + shape[2] * depth

report = {}
for shape in (("[", "", "]"), ('{"k":', "1", "}")):
    lo, hi = 1, 100000
    while lo < hi:  # the first depth that fails
        mid = (lo + hi) // 2
        if outcome(nested(mid, shape))[0][0] == "value":
            lo = mid + 1
        else:
            hi = mid
    report[shape[0]] = [lo] + [outcome(nested(d, shape)) for d in range(lo - 3, lo + 3)]

def at_depth(k, text):
    if k:
        return at_depth(k - 1, text)
    return outcome(text)

sys.setrecursionlimit(120)
calls = []
for k in range(80, 125):
    try:
        calls.append(at_depth(k, "[[1], {}]"))
    except RecursionError:
        calls.append("caller ran out")
report["calls"] = calls
print(json.dumps(report))
"""


def test_nesting_and_call_depth_limits_are_the_same_on_both_routes():
    fast, original = (
        json.loads(assert_runs_clean(DEPTHS.replace("@ROUTE@", route), timeout=300).stdout)
        for route in ("fast", "original")
    )
    assert fast == original
    for shape in ("[", '{"k":'):
        # The first failing depth, then depths limit-3 .. limit+2: two that parse, three that
        # do not (the first of those at index 4).
        limit, rows = fast[shape][0], fast[shape][1:]
        assert limit > 100
        assert rows[2][0][0] == "value" and rows[3][0][1] == "RecursionError"
    calls = fast["calls"]
    assert "caller ran out" in calls
    assert any(c != "caller ran out" and c[0][0] == "value" for c in calls)
    assert any(c != "caller ran out" and c[0][0] == "raise" for c in calls)


# --- start-up that finds no standard route ----------------------------------------------------

NO_ROUTE = """
import sys
@SETUP@
import json
from velmora import _dataengine as de
LOADS = json.loads
for doc in ["[1, 2.5]", " {} ", "[1] x", "NaN", "bad"]:
    try:
        want = ("value", repr(LOADS(doc)))
    except Exception as e:
        want = ("raise", type(e), str(e))
    try:
        got = ("value", repr(de.convert(10, doc)))
    except Exception as e:
        got = ("raise", type(e), str(e))
    assert got == want, (doc, got, want)
print("ok")
"""


@pytest.mark.parametrize(
    "setup",
    [
        "sys.modules['_json'] = None  # the Python scanner",
        "import json\njson.loads = lambda s, **kw: ['not the library', s]",
        "import json\njson.loads.__kwdefaults__['parse_float'] = str",
        "import json, json.decoder\n"
        "json._default_decoder = json.decoder.JSONDecoder(parse_int=str)",
        "import json\nclass Decoder(json.JSONDecoder):\n    pass\n"
        "json._default_decoder = Decoder()",
    ],
)
def test_json_loads_changed_before_start_up_is_followed(setup):
    assert_runs_clean(NO_ROUTE.replace("@SETUP@", setup))
