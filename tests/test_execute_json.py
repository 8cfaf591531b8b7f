"""FieldPlan.execute_json(data): exactly execute(json.loads(data)), or None; never anything else.

Grids of the forms JSON text can take (numbers, escapes, surrogates, whitespace, depth, encodings),
CPython's own JSON test documents, bad input of every kind, the diagnostics, leaks in every outcome
and callbacks that re-enter or change things while a document is validated."""

import contextlib
import gc
import json
import pickle
import re
import sys
from decimal import Decimal

import pytest
from field_plans import Role, add, one_field
from fuzzing import assert_same_outcome, native_outcome
from helpers import assert_no_leak, assert_runs_clean, in_child
from json_text import reference
from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags
R = de.DeclineReason


def as_kinds(text):
    b = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    out = [b, bytearray(b)]
    if isinstance(text, str):
        out.insert(0, text)
    return out


def declined_as(plan, run):
    """run()'s outcome, and the reason the plan's counts give to its decline (or None)."""
    before = dict(plan.stats()["declined"])
    outcome = native_outcome(run)
    after = plan.stats()["declined"]
    reasons = [r for r in after if after[r] != before.get(r, 0)]
    assert len(reasons) == (outcome[0] == "none"), (outcome, reasons)
    return outcome, reasons[0] if reasons else None


def assert_like_reference(plan, data):
    """execute_json(data) against execute(json.loads(data)); a decline needs a reason for it,
    the reason execute() gives where json.loads reads the text."""
    expected, payload = reference(plan, data)
    native, reason = declined_as(plan, lambda: plan.execute_json(data))
    if native[0] == "none" and expected[0] != "none":
        # Allowed only for the forms left to json.loads on purpose.
        decline = plan.explain_json(data)
        assert decline.reason == "JSON_NOT_HANDLED", (data[:80], decline, expected)
        return native
    assert_same_outcome(native, expected)
    if reason not in (None, "JSON_NOT_HANDLED") and isinstance(payload, dict):
        assert reason == declined_as(plan, lambda: plan.execute(payload))[1], data[:80]
        # Explained as explain() explains the payload json.loads makes.
        assert explained(plan.explain_json(data)) == explained(plan.explain(payload)), data[:80]
    return native


def explained(d):
    return (
        None if d is None else (d.reason, d.path, d.value_type, d.exception, d.message, d.summary)
    )


def any_value_plan():
    """One field 'v' holding any JSON value unchanged (in a list, as container items keep it)."""
    return add(de.FieldPlan(), "v", T.PASSTHROUGH, C.LIST)


# ---- the reader, value by value ----------------------------------------------------------------

NUMBERS = [
    "0", "-0", "1", "-1", "7", "123456789012345678", "-123456789012345678", "1234567890123456789",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809", "1" * 640, "1" * 641,
    "-" + "9" * 4300, "9" * 4301, "0.1", "-0.0", "0.0", "1e5", "1E5", "1e+5", "1e-5", "1E-0",
    "1.5e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e309", "5e-324",
    "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "0.30000000000000004",
    "123456789.123456789e-5", "9007199254740993", "9007199254740993.0", "1" + "0" * 400 + ".5",
    "0." + "0" * 400 + "1", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "1E-", "--1",
    "0x10", "1_000", "1.e5", "NaN", "Infinity", "-Infinity", "nan", "-NaN", "infinity", "Inf",
    "-Inf", "1 2", "1,",
]  # fmt: skip


@pytest.mark.parametrize("token", NUMBERS)
@pytest.mark.parametrize(
    "code", [T.INT, T.FLOAT, T.DECIMAL, T.STR, T.PASSTHROUGH], ids=lambda c: T_NAMES[c]
)
def test_number_tokens(token, code):
    plan = add(de.FieldPlan(), "n", code)
    add(plan, "items", T.PASSTHROUGH, C.LIST)
    for text in ('{"n": %s}' % token, '{"items": [%s]}' % token, '{"x": %s, "n": 1}' % token):
        for data in as_kinds(text):
            assert_like_reference(plan, data)


T_NAMES = {v: k for k, v in vars(T).items() if not k.startswith("_")}
C_NAMES = {v: k for k, v in vars(C).items() if not k.startswith("_")}


def test_float_tokens_are_correctly_rounded():
    # Every double through its shortest and its long forms, and halfway cases between doubles.
    import random

    rng = random.Random(5)
    plan = add(de.FieldPlan(), "f", T.FLOAT, C.LIST)
    for _ in range(300):
        x = rng.choice(
            [rng.random(), rng.uniform(-1e300, 1e300), rng.random() * 10 ** rng.randint(-320, 300)]
        )
        tokens = [repr(x), f"{x:.17e}", f"{x:.25e}", f"{x:.40e}"]
        got = plan.execute_json('{"f": [%s]}' % ", ".join(tokens))
        assert got == {"f": [float(t) for t in tokens]}
        assert [x.hex() for x in got["f"]] == [float(t).hex() for t in tokens]


# Short decimal tokens, read by one exact multiplication or division where the digits and the
# power of ten are both exact doubles: every form at the edges of that rule, then random ones.
SHORT_FLOATS = [
    f"{sign}{digits}{point}e{exp}"
    for sign in ("", "-")
    for digits, point in (("1", ""), ("123456789012345", ""), ("1234567890123456", ""),
                          ("9.99999999999999", ""), ("0.000000000000001", ""),
                          ("0.5", "0"), ("7", ".0"), ("999999999999999", ".000"),
                          ("0", ".0"), ("900719925474099", ""), ("9007199254740993", ""))
    for exp in (0, 1, -1, 15, 22, 23, -22, -23, 37, -37, 308, -308, "+05", "-005", 999999)
]  # fmt: skip


def test_short_float_tokens_are_float_of_the_token():
    import math
    import random

    rng = random.Random(7)
    plan = add(de.FieldPlan(), "f", T.FLOAT, C.LIST)
    passthrough = add(de.FieldPlan(), "f", T.PASSTHROUGH, C.LIST)
    tokens = list(SHORT_FLOATS)
    for _ in range(2000):
        whole = str(rng.randrange(10 ** rng.randint(1, 16)))
        part = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 16 - len(whole))))
        token = whole + ("." + part if part else ".0")
        if rng.random() < 0.6:
            token += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 40))
        tokens.append(rng.choice(["", "-"]) + token)
    finite = [t for t in tokens if math.isfinite(float(t))]  # the FLOAT rule declines the rest
    for chosen, given in ((plan, finite), (passthrough, tokens)):
        got = chosen.execute_json('{"f": [%s]}' % ", ".join(given))
        assert [x.hex() for x in got["f"]] == [float(t).hex() for t in given]


STRINGS = [
    '""', '"a"', '"abc def"', '"\\u00e9"', '"\\u00E9t\\u00e9"', '"\\ud83d\\ude00"',
    '"\\uD83D\\uDE00"',
    '"\\ud83d"', '"\\ude00"', '"\\ud83d\\u0041"', '"\\ud83dx"', '"\\ude00\\ud83d"',
    '"\\ud83d\\ud83d\\ude00"', '"\\ud83d\\\\ude00"', '"a\\ud800"', '"\\u0000"', '"\\u001f"',
    '"\\u12"', '"\\u12G4"', '"\\ud83d\\u12"', '"\\ud83d\\uZZZZ"', '"\\x41"', '"\\/"',
    '"\\b\\f\\n\\r\\t"',
    '"\\\'"', '"\\"\\\\"', '"\\', '"abc', '"\\u', '"\x01"', '"\x1f"', '"\x7f"', '"\t"',
    '"\n"', '"é"',
    '"日本"', '"😀"', '"\ud800"', '"a\udc80b"', '"\ud83d\ude00"', '"\\u00e9\u00e9"',
]  # fmt: skip
RAW_BYTES = [
    b'"\xff"', b'"\xc3"', b'"\xc3\xa9"', b'"\xe0\x80\x80"', b'"\xc0\x80"', b'"\xf4\x90\x80\x80"',
    b'"\xf0\x9f\x98\x80"', b'"\xed\xa0\x80"', b'"\xed\xa0\xbd\xed\xb8\x80"', b'"\xed\x9f\xbf"',
    b'"\xe2\x82"', b'"\x80"', b'"\xf8\x88\x80\x80\x80"',
]  # fmt: skip


@pytest.mark.parametrize("token", STRINGS + RAW_BYTES)
def test_string_tokens_as_values_and_keys(token):
    plan = add(de.FieldPlan(), "s", T.STR, flags=F.ALLOW_BLANK)
    add(plan, "\u00e9", T.PASSTHROUGH, C.LIST)
    add(plan, "\U0001f600", T.PASSTHROUGH, C.LIST)
    add(plan, "items", T.PASSTHROUGH, C.DICT)
    b = token if isinstance(token, bytes) else None
    texts = (
        [b'{"s": ' + b + b"}", b'{"items": {' + b + b": 1}}", b'{"x": ' + b + b', "s": "k"}']
        if b is not None
        else ['{"s": %s}' % token, '{"items": {%s: 1}}' % token, '{%s: [1], "s": "k"}' % token]
    )
    for text in texts:
        for data in as_kinds(text):
            assert_like_reference(plan, data)


# Bytes that end a run of plain string content, read sixteen or eight at a time: each at every
# offset of the first blocks of a string, in a value and in a key, with fewer than a block left
# before the end of the document and with more than two blocks left (where a short token is
# found whole by its first two blocks).
RUN_ENDS = [b'"', b"\\n", b"\\u00e9", b"\x1f", b"\x00", b"\x7f", b"\xc3\xa9", b"\xff", b"\x80",
            b"\xed\xa0\x80", b"\x1f\"", b'\\""']  # fmt: skip


@pytest.mark.parametrize("end", RUN_ENDS, ids=repr)
def test_plain_runs_end_at_the_first_byte_that_is_not_plain(end):
    plan = add(de.FieldPlan(), "s", T.STR, flags=F.ALLOW_BLANK)
    add(plan, "t", T.PASSTHROUGH)
    for before in range(36):
        for after in (b"", b"x", b"xy z" * 3):
            token = b'"' + b"a" * before + end + after + b'"'
            pad = b" " * 40
            for text in (
                b'{"s": ' + token + b', "t": 1}',
                b'{"t": 1, "s": ' + token + b"}",
                b'{"s": ' + token + b', "t": 1}' + pad,
                b"{" + token + b': 1, "s": "k"}' + pad,
            ):
                try:
                    kinds = as_kinds(text.decode("utf-8", "surrogatepass"))
                except UnicodeDecodeError:
                    kinds = as_kinds(text)
                for data in kinds:
                    assert_like_reference(plan, data)


def str_behaviour(s):
    """What a str's header decides: its size, hash, kind, and how it interns, pickles, encodes and
    finds an equal key."""
    probe = {s: 1}
    return (
        type(s), len(s), sys.getsizeof(s), hash(s), s.isascii(), s.encode(), s[::-1], s.upper(),
        probe.get("".join(s)), pickle.loads(pickle.dumps(s)) == s, ascii(s),
    )  # fmt: skip


@pytest.mark.parametrize("size", [2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 100])
def test_strings_are_the_interpreters_own(size):
    # Read from their tokens in a field's value, an item and a built value: each behaves as the
    # str json.loads makes, and interns as one does.
    text = "".join(chr(33 + (i * 7) % 90) for i in range(size)).replace('"', "x").replace("\\", "y")
    plan = add(add(de.FieldPlan(), "s", T.STR), "items", T.STR, C.LIST)
    add(plan, "raw", T.PASSTHROUGH, C.LIST)
    data = json.dumps({"s": text, "items": [text, text + "z"], "raw": [{"k": [text]}]})
    got, want = plan.execute_json(data), json.loads(data)
    for ours, theirs in [
        (got["s"], want["s"]),
        (got["items"][1], want["items"][1]),
        (got["raw"][0]["k"][0], want["raw"][0]["k"][0]),
    ]:
        assert str_behaviour(ours) == str_behaviour(theirs)
        assert sys.intern(ours) is ours or sys.intern(ours) == ours


def test_strings_made_while_tracemalloc_traces_are_traced():
    # While tracemalloc traces, each str the reader makes is traced to the line that asked for it,
    # as json.loads' strs are: the headers are then the interpreter's to write.
    import tracemalloc

    plan = add(add(de.FieldPlan(), "s", T.STR), "items", T.STR, C.LIST)
    add(plan, "raw", T.PASSTHROUGH, C.LIST)
    data = json.dumps({"s": "a text", "items": ["one", "two"], "raw": [{"k": ["three"]}]})
    tracemalloc.start()
    try:
        line = sys._getframe().f_lineno
        got = plan.execute_json(data)
        made = [got["s"], *got["items"], got["raw"][0]["k"][0]]
        tracebacks = [tracemalloc.get_object_traceback(s) for s in made]
    finally:
        tracemalloc.stop()
    assert got == json.loads(data)
    for s, traceback in zip(made, tracebacks):
        assert traceback is not None and traceback[0].lineno == line + 1, s


def test_keys_are_matched_after_unescaping():
    plan = add(add(de.FieldPlan(), "name", T.STR), "\U0001f600", T.INT)
    got = plan.execute_json('{"n\\u0061me": "x", "\\ud83d\\ude00": 3, "nam\\u0065 ": 1}')
    assert got == {"name": "x", "\U0001f600": 3}
    # A lone surrogate key matches no name with a UTF-8 form.
    assert plan.execute_json('{"\\ud83d": 1, "name": "y"}') == {"name": "y"}


# Names that meet in the key table: the same length, a shared prefix or suffix, the word
# boundaries of the hash, the empty name, text that is not ASCII, and one name given twice.
TABLE_NAMES = (
    [f"f{i:06d}" for i in range(300)]
    + [
        "",
        "a",
        "ab",
        "abc",
        "abcd",
        "abcde",
        "abcdefg",
        "abcdefgh",
        "abcdefghi",
        "abcdefghabcdefgh",
        "abcdefghabcdefghi",
    ]
    + ["é", "ключ", "\U0001f600", "f000001 ", " f000001", "F000001", "f000001\x00"]
    + ["f000007"]
)


@pytest.mark.parametrize(
    "order", ["plan", "reversed", "shuffled", "unknown_between", "unknown_only", "escaped"]
)
def test_keys_are_found_whatever_the_plan_size_and_the_document_order(order):
    import random

    plan = de.FieldPlan()
    for name in TABLE_NAMES:
        add(plan, name, T.INT)
    names = list(dict.fromkeys(TABLE_NAMES))
    rng = random.Random(order)
    if order == "reversed":
        names.reverse()
    elif order == "shuffled":
        rng.shuffle(names)
    members = [(name, i) for i, name in enumerate(names)]
    if order == "unknown_between":
        # Unknown keys of the names' length, and near misses, between the known ones.
        members = [m for i, name in enumerate(names) for m in ((f"u{i:06d}", -1), (name, i))]
        members += [(n[:-1], -2) for n in names if n] + [(n + "x", -3) for n in names]
    elif order == "unknown_only":
        members = [(f"g{i:06d}", i) for i in range(2000)]
    if order == "escaped":
        text = (
            "{"
            + ",".join(
                '"%s": %d'
                % ("".join("\\u%04x" % ord(c) if ord(c) < 0x10000 else c for c in name), i)
                for name, i in members
            )
            + "}"
        )
    else:
        text = json.dumps(dict(members), ensure_ascii=rng.random() < 0.5)
    assert_like_reference(plan, text)
    assert_like_reference(plan, text.encode())


# Names a key in plan order is matched with as its bytes where JSON writes them plainly and
# they fit a probe (the quotes and the ':' included, in one half or two), and the ones it cannot
# be: too long, written with escapes; and names that are not ASCII.
PROBED_NAMES = [
    "", "a", "tag", "abcdefghijklm", "abcdefghijklmn", "shipping_address",
    "abcdefghijklmnopqrstuvwxyzABC", "abcdefghijklmnopqrstuvwxyzABCD", 'qu"ote', "back\\slash",
    "new\nline", "nul\x00", "\x7f", "é", "ключ", "ключ" * 7,
]  # fmt: skip


def probed_document(layout, members):
    def key(name):
        if layout == "escaped":
            return '"%s"' % "".join("\\u%04x" % ord(c) for c in name)
        return json.dumps(name, ensure_ascii=layout != "raw")

    colon = {"spaced": ": ", "space before colon": " :", "tabs": "\t:\t"}.get(layout, ":")
    comma = ", " if layout == "spaced" else ","
    return "{%s}" % comma.join(key(name) + colon + str(value) for name, value in members)


@pytest.mark.parametrize(
    "layout", ["compact", "spaced", "space before colon", "tabs", "escaped", "raw"]
)
def test_keys_in_plan_order_are_matched_as_written_or_read(layout):
    # Each name in plan order, then the same with a near miss where the name is expected next:
    # the name cut short, run on, with another byte, or its quote or colon missing.
    plan = de.FieldPlan()
    for name in PROBED_NAMES:
        add(plan, name, T.INT)
    in_order = [(name, i) for i, name in enumerate(PROBED_NAMES)]
    near = []
    for i, name in enumerate(PROBED_NAMES):
        misses = [name + "x", name + '"', name + ":", "x" + name]
        if name:
            misses += [name[:-1], name[:-1] + chr(ord(name[-1]) ^ 1)]
        near += [(miss, -j) for j, miss in enumerate(misses, 1)] + [(name, i)]
    for members in (in_order, near, in_order[::-1], in_order[3:] + in_order[:3]):
        text = probed_document(layout, members)
        for data in as_kinds(text):
            assert_like_reference(plan, data)
        # Cut anywhere, a key's probe meets the end of the document.
        for end in range(len(text) - 40, len(text) + 1):
            assert_like_reference(plan, text[:end])


@pytest.mark.parametrize("others", [0, 20], ids=["scanned", "hashed"])
def test_a_key_differing_from_a_name_in_one_byte_is_unknown(others):
    # Names of every length up to past two words, each met by keys of its length that differ
    # from it at one byte: the compare must look at every byte, the middle words included.
    plan = de.FieldPlan()
    for i in range(others):
        add(plan, f"other{i}", T.INT)
    names = ["abcdefghijklmnopqrstu"[:n] for n in range(22)]
    for name in names:
        add(plan, name, T.INT)
    for name in names:
        for at in range(len(name)):
            near = name[:at] + chr(ord(name[at]) ^ 0x20) + name[at + 1 :]
            members = {name: 2, near: 1}  # the near miss last, so it would overwrite
            assert_like_reference(plan, json.dumps(members).encode())
    assert_like_reference(plan, json.dumps({n: i for i, n in enumerate(names)}).encode())


@pytest.mark.parametrize(
    "text",
    [
        '{"a":1}', ' \t\r\n{ \t\r\n"a" \t\r\n: \t\r\n1 \t\r\n} \t\r\n', "\x0b{}", "{}\x0c",
        "{}\xa0",
        "\u3000{}", "{}\x00", "\x00{}", '{"a":1,}', '{,"a":1}', '{"a" 1}', '{"a":}', "{'a':1}",
        '{"a":1 "b":2}', "{a:1}", '{"a":1}}', '{"a":1}{}', "{}[]", "[]", "1", '"x"', "null", "",
        " ", "{", '{"a"', '{"a":', '{"a":1', '{"a":1,', '{"a":[1,2}', '{"a":[1,]}', '{"a":[,1]}',
        '{"a":tru}', '{"a":true1}', '{"a":nul}', '{"a":False}', '{"a": [1] }', "\ufeff{}",
    ],
)  # fmt: skip
def test_document_shapes_and_whitespace(text):
    plan = add(add(de.FieldPlan(), "a", T.PASSTHROUGH, C.LIST), "b", T.INT)
    for data in as_kinds(text):
        assert_like_reference(plan, data)


def test_every_prefix_of_a_document():
    plan = add(de.FieldPlan(), "a", T.PASSTHROUGH, C.LIST)
    add(plan, "b", T.STR)
    text = (
        '{"a": [1, -2.5e3, "x\\u00e9", {"k": [null, true, false]}], "b": "\\ud83d\\ude00", "c": {}}'
    )
    for i in range(len(text) + 1):
        for data in as_kinds(text[:i]):
            assert_like_reference(plan, data)


def test_repeated_keys_keep_the_last_value():
    plan = add(add(de.FieldPlan(), "a", T.INT), "d", T.PASSTHROUGH, C.DICT)
    text = '{"a": "x", "d": {"k": 1, "j": 2, "k": 3}, "a": 2, "d": {"z": 0, "y": 1, "z": 2}}'
    got = plan.execute_json(text)
    assert got == plan.execute(json.loads(text)) == {"a": 2, "d": {"z": 2, "y": 1}}
    assert list(got["d"]) == ["z", "y"]  # the first key's place


def test_keys_of_built_dicts_are_shared_within_a_document():
    plan = add(de.FieldPlan(), "v", T.PASSTHROUGH, C.LIST)
    got = plan.execute_json('{"v": [{"key": 1}, {"key": 2}]}')
    expected = json.loads('[{"key": 1}, {"key": 2}]')
    assert (list(expected[0])[0] is list(expected[1])[0]) == (
        list(got["v"][0])[0] is list(got["v"][1])[0]
    )


# ---- depth --------------------------------------------------------------------------------------


@pytest.mark.parametrize("depth", [1, 50, 198, 199, 200, 201, 1000, 100_000])
@pytest.mark.parametrize("where", ["field", "unknown"])
def test_nesting_depth(depth, where):
    plan = add(de.FieldPlan(), "v", T.PASSTHROUGH, C.LIST)
    inner = "[" * depth + "]" * depth
    text = '{"v": [%s]}' % inner if where == "field" else '{"x": %s, "v": []}' % inner
    native = assert_like_reference(plan, text)
    if depth >= 200:
        assert native == ("none",)


def test_a_million_levels_decline_at_once():
    plan = add(de.FieldPlan(), "v", T.PASSTHROUGH, C.LIST)
    for text in ("[" * 10**6, '{"v": ' + "[" * 10**6 + "]" * 10**6 + "}", "{" * 10**6):
        assert plan.execute_json(text) is None
        assert plan.explain_json(text).reason in ("JSON_NOT_HANDLED", "INVALID_JSON")


def nested_text(levels, where, shape):
    """A document of `levels` containers in all (the top object included), the deepest inside
    the field 'v' or inside a key the plan does not name."""
    inner = levels - 2  # the top object and the outermost container of the value
    if shape == "arrays":
        value = "[" * inner + "]" * inner
    else:
        value = '{"k": [' * (inner // 2) + ("[]" if inner % 2 else "1") + "]}" * (inner // 2)
    return '{"v": [%s]}' % value if where == "field" else '{"u": [%s], "v": []}' % value


def on_a_small_stack(fn):
    """fn() in a thread of 32 KiB of stack, as small as the interpreter lets a thread be."""
    import threading

    out = []
    threading.stack_size(32768)
    try:
        thread = threading.Thread(target=lambda: out.append(fn()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    return out[0]


@in_child
@pytest.mark.parametrize("shape", ["arrays", "objects"])
@pytest.mark.parametrize("where", ["field", "unknown"])
def test_the_depth_limit_holds_on_a_small_thread_stack(where, shape):
    plan = add(de.FieldPlan(), "v", T.PASSTHROUGH, C.LIST)
    at_limit = nested_text(200, where, shape)
    past = nested_text(201, where, shape)
    got = on_a_small_stack(lambda: (plan.execute_json(at_limit), plan.explain_json(past)))
    assert got[0] == plan.execute(json.loads(at_limit))
    assert got[1].reason == "JSON_NOT_HANDLED"


# json.loads spends one level of the interpreter's recursion budget per container; a call made
# already deep must decline wherever json.loads would raise RecursionError, and every way out of
# the reader (a result, a syntax error, a decline at depth) must give back what it spent.
RECURSION_BUDGET = """
import json, sys
from velmora import _dataengine as de

sys.setrecursionlimit(100_000)
T, C = de.TypeCode, de.ContainerKind
plan = de.FieldPlan()
plan.add("v", T.PASSTHROUGH, C.LIST, 0, None, None, None, -1, -1)


def via_c(n, f):
    # Each level passes through a C call, which spends the interpreter's C recursion budget.
    if n == 0:
        return f()
    return next(map(lambda _: via_c(n - 1, f), [0]))


def outcome(f):
    try:
        return "ok" if f() is not None else "none"
    except RecursionError:
        return "RecursionError"


def deepest(f):
    # Reaching depth n costs n steps, so the last depth that answers is searched for by halves
    # (what answers at n answers at every smaller depth): a linear walk costs seconds on
    # interpreters whose C recursion budget is large.
    if outcome(lambda: via_c(1, f)) != "ok":
        return 0
    good, bad = 1, 2
    while outcome(lambda: via_c(bad, f)) == "ok":
        good, bad = bad, bad * 2
    while bad - good > 1:
        mid = (good + bad) // 2
        if outcome(lambda: via_c(mid, f)) == "ok":
            good = mid
        else:
            bad = mid
    return good


texts = ['{"v": [%s]}' % ("[" * d + "]" * d) for d in (0, 20, 150)]
texts.append('{"u": %s, "v": []}' % ('{"k": ' * 100 + "1" + "}" * 100))
before = [deepest(lambda: json.loads(t)) for t in texts]


def native(text):
    # Told apart from a depth that the call itself cannot reach.
    try:
        return "ok" if plan.execute_json(text) is not None else "none"
    except RecursionError:
        return "raised"


for text, limit in zip(texts, before):
    for n in range(limit - 3, limit + 4):
        loads = outcome(lambda: via_c(n, lambda: json.loads(text)))
        try:
            got = via_c(n, lambda: native(text))
        except RecursionError:
            got = "RecursionError"  # before the call
        assert got != "raised", (text[:40], n, limit)
        if loads == "RecursionError":
            assert got in ("none", "RecursionError"), (text[:40], n, limit, got)
        elif n < limit:
            assert got == "ok", (text[:40], n, limit, got)
        else:
            # At the last depth json.loads reaches, the reader may leave the document to it:
            # interpreters differ by a level in what reaching the scanner costs.
            assert got in ("ok", "none"), (text[:40], n, limit, got)
# Every way out gives the budget back: results, syntax errors deep inside, declines at depth.
deep = "[" * 150
for _ in range(3000):
    plan.execute_json(texts[2])
    plan.execute_json('{"v": [' + deep + "x")
    plan.execute_json('{"v": [' + "[" * 300)
    via_c(before[2] + 2, lambda: plan.execute_json(texts[2]))
assert [deepest(lambda: json.loads(t)) for t in texts] == before
print("ok")
"""


def test_the_reader_spends_the_interpreters_recursion_budget():
    proc = assert_runs_clean(RECURSION_BUDGET)
    assert proc.stdout.strip() == "ok"


# ---- inputs -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        None, 1, 1.5, ["{}"], {"a": 1}, memoryview(b"{}"), type("S", (str,), {})("{}"),
        type("B", (bytes,), {})(b"{}"), b"\xfe\xff\x00{\x00}", b"{\x00}\x00",
        "{}".encode("utf-16"), "{}".encode("utf-32"), "{}".encode("utf-16-le"),
        "{}".encode("utf-32-be"), "\ufeff{}",
    ],
)  # fmt: skip
def test_inputs_other_than_utf8_text_decline(data):
    # UTF-16 and UTF-32 bodies are left to json.loads; so is str with a byte order mark, which
    # it refuses. Bytes with a UTF-8 one are read (test_a_utf8_byte_order_mark_...).
    plan = de.FieldPlan()
    if data is None:
        with pytest.raises(TypeError):
            plan.execute_json(data)
        return
    assert plan.execute_json(data) is None
    try:
        expected = plan.execute(json.loads(data))
    except (TypeError, ValueError):
        expected = None
    assert expected in (None, {})


def test_large_bodies():
    plan = add(add(de.FieldPlan(), "a", T.INT), "s", T.STR)
    big = "x" * (100 * 2**20)
    text = '{"skip": "%s", "a": 1, "s": "%s"}' % (big, big[:1000])
    assert plan.execute_json(text) == {"a": 1, "s": big[:1000]}
    assert plan.execute_json(text.encode()) == {"a": 1, "s": big[:1000]}
    many = '{"skip": [' + ",".join(["1"] * 10**6) + '], "a": 2}'
    assert plan.execute_json(many) == {"a": 2}
    assert plan.execute_json(many[:-1]) is None


def test_huge_numbers_follow_the_interpreter_digit_limit():
    import sys

    plan = add(de.FieldPlan(), "a", T.INT)
    limit = sys.get_int_max_str_digits()
    try:
        for digits in (640, 641, 5000):
            sys.set_int_max_str_digits(digits)
            for n in (digits, digits + 1):
                for text in ('{"a": %s}' % ("7" * n), '{"x": %s, "a": 1}' % ("7" * n)):
                    assert_like_reference(plan, text)
        sys.set_int_max_str_digits(0)
        assert plan.execute_json('{"a": %s}' % ("7" * 50_000)) == {"a": int("7" * 50_000)}
    finally:
        sys.set_int_max_str_digits(limit)


# ---- CPython's own JSON test documents ----------------------------------------------------------


def cpython_documents():
    try:
        from test.test_json import test_fail, test_pass1, test_pass2, test_pass3
    except ImportError:
        return []
    docs = [test_pass1.JSON, test_pass2.JSON, test_pass3.JSON]
    docs += list(test_fail.JSONDOCS)
    return docs


CPYTHON_DOCS = cpython_documents()


@pytest.mark.skipif(not CPYTHON_DOCS, reason="the interpreter ships without its test package")
@pytest.mark.parametrize("index", range(len(CPYTHON_DOCS)))
def test_cpython_json_documents(index):
    doc = CPYTHON_DOCS[index]
    plan = add(de.FieldPlan(), "doc", T.PASSTHROUGH, C.LIST)
    add(plan, "obj", T.PASSTHROUGH, C.DICT)
    for text in (doc, '{"doc": [%s]}' % doc, '{"obj": %s}' % doc, '{"skip": %s}' % doc):
        for data in as_kinds(text):
            assert_like_reference(plan, data)


# ---- validation: the same rules, in plan order ----------------------------------------------


def test_fields_are_validated_in_plan_order_whatever_the_document_order():
    calls = []

    class Bound:
        def __init__(self, name, raises=False):
            self.name, self.raises = name, raises

        def __gt__(self, other):
            calls.append(self.name)
            if self.raises:
                raise ArithmeticError(self.name)
            return False

        __lt__ = __gt__

    plan = add(de.FieldPlan(), "a", T.INT, min_value=Bound("a"))
    add(plan, "b", T.INT, min_value=Bound("b", raises=True))
    add(plan, "c", T.INT, flags=F.REQUIRED)
    # c is missing, but b is validated first and raises, as execute() raises.
    with pytest.raises(ArithmeticError):
        plan.execute_json('{"b": 1, "a": 2}')
    assert calls == ["a", "b"]
    # Invalid JSON after the fields: json.loads raises first, so nothing runs.
    calls.clear()
    assert plan.execute_json('{"b": 1, "a": 2,') is None
    assert calls == []


class Name(str):
    """A field name that is not a plain str: the plan looks names up by their own hash."""


@pytest.mark.parametrize(
    "names, text",
    [
        ([[], "a"], '{"a": null, "a": Infinity}'),  # an unhashable name: execute() raises
        ([Name("a")], '{"a": NaN}'),
        ([Name("a")], '{"a": [%s]}' % ("[" * 250 + "]" * 250)),  # deeper than the reader goes
        ([Name("a")], '{"a": 1%s}' % ("0" * 5000)),  # json.loads refuses it too
    ],
    ids=["unhashable-name", "nan", "deep", "digits"],
)
def test_a_plan_of_other_names_meets_what_the_reader_leaves_as_execute_does(names, text):
    plan = de.FieldPlan()
    for name in names:
        add(plan, name, T.PASSTHROUGH)
    try:
        expected = ("value", plan.execute(json.loads(text)))
    except ValueError:
        expected = ("value", None)  # json.loads refuses the text: the Python path decides
    except TypeError as e:
        expected = ("raise", str(e))
    try:
        got = ("value", plan.execute_json(text))
    except TypeError as e:
        got = ("raise", str(e))
    if expected[0] == "value" and expected[1] is not None:
        # NaN compares unequal to itself: compare what json.dumps shows of it.
        assert got[0] == "value" and json.dumps(got[1]) == json.dumps(expected[1])
    else:
        assert got == expected


def test_defaults_and_members_are_the_plans_own_objects():
    import enum

    class Color(enum.Enum):
        RED = "red"

    default = ["the", "default"]
    plan = add(de.FieldPlan(), "d", T.PASSTHROUGH, flags=F.HAS_DEFAULT, default_value=default)
    add(
        plan, "e", T.ENUM, enum_cls=Color, enum_by_value={"red": Color.RED},
        enum_by_name={"RED": Color.RED},
    )  # fmt: skip
    got = plan.execute_json(b'{"e": "red"}')
    assert got["d"] is default and got["e"] is Color.RED


def test_nested_plans_lists_and_the_bench_payload():
    address = add(add(de.FieldPlan(), "street", T.STR), "zip", T.STR, pattern=re.compile(r"^\d+$"))
    plan = add(de.FieldPlan(), "price", T.DECIMAL, max_digits=6, decimal_places=2)
    add(plan, "address", T.NESTED, nested_plan=address)
    add(plan, "tags", T.INT, C.LIST)
    add(plan, "when", T.DATETIME)
    add(plan, "ref", T.UUID)
    text = (
        '{"ref": "12345678-1234-5678-1234-567812345678", "tags": [1, "2", 3.0], "price": "12.50",'
        ' "address": {"zip": "123", "street": "Main", "extra": [1]},'
        ' "when": "2024-01-05T10:11:12Z"}'
    )
    got = plan.execute_json(text)
    assert got == plan.execute(json.loads(text))
    assert str(got["price"]) == "12.50" and list(got) == ["price", "address", "tags", "when", "ref"]
    assert plan.execute_json(text.replace('"123"', '"12a"')) is None
    assert plan.explain_json(text.replace('"123"', '"12a"')).path == "address.zip"


DIRECT_TEXTS = [
    '"2024-01-05"', '"2024-02-30"', '"2024\\u002d01-05"', '"2024-01-05T10:11:12Z"',
    '"2024-01-05 10:11:12.5+01:00"', '"10:11:12"', '"10:11"', '"24:00"', '"\\u0032024-01-05"',
    '"12345678-1234-5678-1234-567812345678"', '"{12345678-1234-5678-1234-567812345678}"',
    '"12345678123456781234567812345678"', '"12345678-1234-5678-1234-56781234567\\u0038"',
    '"12345678-1234-5678-1234-56781234567\u00e9"', '"\\ud800"', '"2024-01-0\u0665"', '""',
    '5', "null", "[]", "{}",
]  # fmt: skip


@pytest.mark.parametrize("token", DIRECT_TEXTS)
@pytest.mark.parametrize("code", [T.DATE, T.DATETIME, T.TIME, T.UUID], ids=lambda c: T_NAMES[c])
def test_fields_read_from_their_token(token, code):
    # The value is made from the token's bytes where the field's rule allows it; the same result
    # as the rule given the str, also when the name is shared, nested or repeated.
    inner = add(de.FieldPlan(), "v", code)
    plan = add(de.FieldPlan(), "v", code)
    add(plan, "n", T.NESTED, nested_plan=inner)
    add(plan, "n", T.PASSTHROUGH, C.DICT)
    add(plan, "w", code, flags=F.ALLOW_NULL)
    add(plan, "w", code)
    for text in (
        '{"v": %s}' % token,
        '{"n": {"v": %s}}' % token,
        '{"v": "x", "v": %s}' % token,
        '{"w": %s}' % token,
    ):
        for data in as_kinds(text):
            assert_like_reference(plan, data)
    nested = add(de.FieldPlan(), "n", T.NESTED, nested_plan=inner)
    for text in (
        '{"n": {"v": %s}, "n": {"v": "2024-01-05"}}' % token,
        '{"n": {"v": "2024-01-05"}, "n": %s}' % token,
        '{"n": {"v": %s, "v": %s}}' % (token, token),
    ):
        assert_like_reference(nested, text)


def test_nested_plans_read_in_place_keep_the_dict_paths_rules():
    inner = add(add(de.FieldPlan(), "a", T.INT, flags=F.REQUIRED), 1, T.INT)
    plain = add(de.FieldPlan(), "a", T.INT, flags=F.HAS_DEFAULT, default_value=7)
    plan = add(de.FieldPlan(), "odd", T.NESTED, nested_plan=inner)  # a name that is not str
    add(plan, "p", T.NESTED, nested_plan=plain)
    add(plan, "self", T.NESTED, flags=F.ALLOW_NULL, nested_plan=plan)
    cases = [
        '{"odd": {"a": 1}}', '{"odd": {"b": 1}}', '{"p": {}}', '{"p": {"a": "2"}}',
        '{"p": {"a": 2.5}}', '{"p": []}', '{"p": null}', '{"p": "x"}', '{"p": {"a": 1},}',
        '{"self": {"self": {"self": {"p": {}}}}}', '{"self": {"self": {"p": {"a": "x"}}}}',
        '{"self": {"self": null}, "self": {"p": {"a": 3}}}',
    ]  # fmt: skip
    for text in cases:
        for data in as_kinds(text):
            assert_like_reference(plan, data)
    assert plan.explain_json('{"self": {"self": {"p": {"a": "x"}}}}').path == "self.self.p.a"


# A container field's array is read item by item, with no list of its own, and a DICT field's
# object member by member: every container kind against every item rule, with None items, wrong
# items, for objects repeated and unknown keys, for a DICT's own members repeated keys (the first
# place, the last value), keys equal once unescaped and more keys than max_keys before and after
# the repeats are counted, then each document cut short and edited byte by byte.
ITEM_TOKENS = {
    T.STR: ['"x"', '""', '"\\u00e9t\\u00e9"', "1"],
    T.INT: ["1", "-7", "12345678901234567890", "1.0", "true", '"3"'],
    T.FLOAT: ["1.5", "2", "1e400", '"1.5"', "false"],
    T.BOOL: ["true", "false", "0"],
    T.DATE: ['"2024-02-29"', '"2024-02-30"', '"20240229"', "20240229"],
    T.DATETIME: ['"2024-02-29T10:11:12+05:30"', '"2024-02-29 10:11:12"', '"2024-02-29T25:00"'],
    T.TIME: ['"10:11:12.5"', '"24:00"', "1"],
    T.UUID: ['"12345678-1234-5678-1234-567812345678"', '"12345678123456781234567812345678"'],
    T.PASSTHROUGH: ['{"a": [1, {"b": null}]}', "[]", '"s"', "1.5"],
    T.DECIMAL: ['"1.5"'],
    T.NESTED: [
        '{"a": 1}', '{"a": 1, "a": 2}', '{"u": [1, {"a": 3}], "a": 4}', "{}", '{"a": "x"}',
        '{"a": 1, "b": {"a": 2}}', '{"b": {"b": {"a": 5}}, "a": 6}', "[]", '"a"',
    ],
}  # fmt: skip
ITEM_KINDS = [C.LIST, C.SET, C.TUPLE, C.DICT]


def item_inner():
    inner = add(de.FieldPlan(), "a", T.INT, flags=F.REQUIRED)
    return add(inner, "b", T.NESTED, nested_plan=inner)


def item_validates(code, token):
    plan = one_field(code, C.LIST, nested_plan=item_inner())
    return plan.execute_json('{"f": [%s]}' % token) is not None


def item_plan(kind, code):
    inner = item_inner()
    constraints = {"nested_plan": inner} if code == T.NESTED else {}
    plan = add(de.FieldPlan(), "f", code, kind, min_items=0, max_items=4, max_keys=4, **constraints)
    return add(plan, "g", T.INT)


def item_documents(kind, tokens):
    """Documents holding the tokens as the field's items: each alone, all together, all three
    times over (past the first blocks of frames), with null items, empty, and the field given
    twice."""

    def value(items):
        if kind == C.DICT:
            return "{%s}" % ", ".join(f'"k{i}": {t}' for i, t in enumerate(items))
        return "[%s]" % ", ".join(items)

    groups = [[t] for t in tokens] + [tokens, tokens * 3, tokens[:1] + ["null"], ["null"], []]
    docs = ['{"f": %s, "g": 1}' % value(g) for g in groups]
    if kind == C.DICT:
        first, last = tokens[0], tokens[-1]
        members = [
            f'"k": {last}, "j": null, "k": {first}',
            f'"k": {first}, "k": {last}',
            f'"k": null, "j": {first}, "k": {first}',  # a declined value replaced
            f'"k\\u0030": {first}, "k0": {last}, "\\u00e9": {last}, "\u00e9": {first}',
            f'"a": {first}, "b": {first}, "a": {last}, "c": {first}, "d": {first}',  # 4 keys
            f'"a": {first}, "b": {first}, "c": {first}, "d": {first}, "e": {last}',  # 5 keys
            f'"a": {last}, "b": {first}, "c": {first}, "d": {first}, "a": {first}, "e": null',
        ]
        docs += ['{"f": {%s}, "g": 1}' % m for m in members]
    docs += ['{"f": %s, "u": %s, "f": %s}' % (value(tokens), value(tokens), value(tokens[:1]))]
    docs += ['{"f": null}', '{"f": "text"}', '{"f": {}}', '{"f": []}']
    return docs


@pytest.mark.parametrize("code", list(ITEM_TOKENS), ids=lambda c: T_NAMES[c])
@pytest.mark.parametrize("kind", ITEM_KINDS, ids=lambda k: C_NAMES[k])
def test_container_items_read_in_place(kind, code):
    plan = item_plan(kind, code)
    for text in item_documents(kind, ITEM_TOKENS[code]):
        for data in as_kinds(text):
            assert_like_reference(plan, data)


@pytest.mark.parametrize("code", [T.INT, T.STR, T.DATETIME, T.PASSTHROUGH, T.NESTED])
def test_a_list_read_in_place_is_a_whole_tracked_list(code):
    # Scalar items are converted in the list they were read into, which becomes the result.
    plan = item_plan(C.LIST, code)
    text = '{"f": [%s]}' % ", ".join(ITEM_TOKENS[code][:1] * 3)
    got, expected = plan.execute_json(text), plan.execute(json.loads(text))
    assert got == expected
    assert type(got["f"]) is list and gc.is_tracked(got["f"]) == gc.is_tracked(expected["f"])
    assert len(got["f"]) == 3 and all(type(a) is type(b) for a, b in zip(got["f"], expected["f"]))


@pytest.mark.parametrize("code", [T.INT, T.FLOAT, T.STR, T.UUID, T.PASSTHROUGH, T.NESTED])
@pytest.mark.parametrize("members", [3, 9, 40], ids=lambda n: f"{n} members")
def test_a_dict_read_in_place_is_a_whole_tracked_dict(code, members):
    # Beyond a few members the keys are found through a table; every third one comes again with
    # another value, and the result keeps the first place of each key and its last value.
    tokens = ITEM_TOKENS[code]
    good = [t for t in tokens if item_validates(code, t)]
    parts = []
    for i in range(members):
        parts.append(f'"key {i}": {good[i % len(good)]}')
        if i % 3 == 0:
            parts.append(f'"key {i // 2}": {good[(i + 1) % len(good)]}')
    text = '{"f": {%s}}' % ", ".join(parts)
    # As many keys as max_keys allows, counted once each.
    plan = one_field(code, C.DICT, nested_plan=item_inner(), max_keys=members)
    assert_like_reference(one_field(code, C.DICT, max_keys=members - 1), text)
    got, expected = plan.execute_json(text), plan.execute(json.loads(text))
    assert got is not None and got == expected
    assert list(got["f"]) == list(expected["f"])
    assert type(got["f"]) is dict and gc.is_tracked(got["f"]) == gc.is_tracked(expected["f"])
    assert all(type(got["f"][k]) is type(v) for k, v in expected["f"].items())


@pytest.mark.parametrize("code", [T.INT, T.DATETIME, T.NESTED], ids=lambda c: T_NAMES[c])
@pytest.mark.parametrize("kind", [C.LIST, C.TUPLE, C.DICT], ids=lambda k: C_NAMES[k])
def test_container_items_read_in_place_cut_short_and_edited(kind, code):
    plan = item_plan(kind, code)
    text = item_documents(kind, ITEM_TOKENS[code])[-5]
    data = text.encode()
    for end in range(len(data)):
        assert_like_reference(plan, data[:end])
    for i in range(len(data)):
        for byte in b'",]}: 0n':
            assert_like_reference(plan, data[:i] + bytes([byte]) + data[i + 1 :])


def news_of(call):
    """How many times the module's operator new ran during call()."""
    de._fail_new(1 << 40)
    try:
        call()
    finally:
        made = de._stop_failing_new()
    return made


@pytest.mark.parametrize("value", ['{"a": 1}', "null"])
def test_a_key_repeated_in_a_dict_of_objects_costs_no_more_memory(value):
    # Each earlier object of a key that comes again is released or made again, as json.loads
    # keeps only the last: the memory does not grow with the repeats.
    plan = one_field(T.NESTED, C.DICT, nested_plan=item_inner())
    if news_of(lambda: plan.execute_json('{"f": {"k": {"a": 1}}}')) == 0:
        pytest.skip("operator new is the sanitizer runtime's in this process")

    def text(repeats):
        return '{"f": {%s}}' % ", ".join(
            ['"k": {"a": 1}, "j": {"a": 2}, "k": %s' % value] * repeats
        )

    few, many = (news_of(lambda n=n: plan.execute_json(text(n))) for n in (4, 2000))
    assert few == many
    assert plan.execute_json(text(3)) == plan.execute(json.loads(text(3)))


@pytest.mark.parametrize(
    "text",
    ['{"a": "7", "b": [1, 2]}', '{"a": 7}', '{"b": [3], "a": "2024-02-29"}', '{"a": null}', "{}"],
)
def test_a_name_given_to_several_fields_is_read_by_each(text):
    # Each entry of the name validates the one value, in plan order, as execute() does.
    plan = add(de.FieldPlan(), "a", T.STR)
    add(plan, "b", T.INT, C.LIST)
    add(plan, "a", T.INT, flags=F.ALLOW_NULL)
    add(plan, "b", T.STR, C.TUPLE)
    add(plan, "a", T.DATE)
    for data in as_kinds(text):
        assert_like_reference(plan, data)


def room_text(repeats, last):
    obj = '{"a": 1, "b": "x", "c": [1, 2]}'
    members = []
    for i in range(6):
        members += [f'"n{i}": {obj}', f'"l{i}": [{i}]'] * (repeats + 1)
    return "{%s, %s}" % (", ".join(members), last)


@pytest.mark.parametrize("repeats", [0, 1, 8], ids=lambda n: f"{n} repeats")
@pytest.mark.parametrize(
    "last, outcome",
    [('"z": 1', "value"), ('"l5": ["x"]', "none"), ('"z": [1,]', "none"), ('"n0": 5', "none")],
    ids=["handled", "declined", "invalid", "replaced by a decline"],
)
def test_objects_and_containers_past_the_calls_own_room(repeats, last, outcome):
    # The first nested objects' frames and containers' items of a call are made in its own
    # storage, the rest on the heap; a repeated key replaces one of either kind.
    inner = add(add(add(de.FieldPlan(), "a", T.INT), "b", T.STR), "c", T.INT, C.LIST)
    plan = de.FieldPlan()
    for i in range(6):
        add(plan, f"n{i}", T.NESTED, nested_plan=inner)
        add(plan, f"l{i}", T.INT, C.LIST)
    text = room_text(repeats, last)
    assert assert_like_reference(plan, text)[0] == outcome

    def run():
        plan.execute_json(text)
        plan.explain_json(text)

    assert_no_leak(run, calls=300)


def callback_texts(kind):
    lists = [
        '{"after": 1, "items": [{"s": "a", "n": 1, "m": 2}, {"m": 4, "n": 2}, {"s": "b"}]}',
        '{"items": [{"n": 1}, {"s": "stop", "n": 2, "m": 3}, {"n": 5}], "after": 2}',
        '{"items": [{"n": 1}, {"n": 3, "s": "x"}, {"n": 4}], "after": 2}',
        '{"items": [{"n": 1}, null, {"n": 4}], "after": 2}',
        '{"items": [{"n": 1}, {"n": 2}], "items": [{"n": 7}]}',
    ]
    if kind == C.LIST:
        return lists
    # The same items as members, and members whose keys come again: only the last value of a
    # key is validated, at the key's first place; too many keys decline before any item runs.
    texts = []
    for text in lists:
        payload = json.loads(text)
        members = ", ".join(
            f'"k{i}": {json.dumps(item)}' for i, item in enumerate(payload["items"])
        )
        texts.append(text.replace(json.dumps(payload["items"]), "{%s}" % members))
    return texts + [
        '{"items": {"a": {"n": 3}, "b": {"n": 1}, "a": {"n": 2, "s": "x"}}, "after": 1}',
        '{"items": {"a": {"n": 1}, "b": {"s": "stop"}, "b": {"m": 5}}, "after": 1}',
        '{"items": {"a": {"n": 1}, "b": null, "a": {"m": 5}, "b": {"n": 2}}}',
        '{"items": {"a": {"n": 1}, "b": {"n": 2}, "c": {"n": 4}, "d": {"n": 5}}, "after": 1}',
        '{"items": {"a": {"n": 1}, "b": {"n": 2}, "c": {"n": 4}, "a": {"n": 5}}, "after": 1}',
        '{"items": {%s}}' % ", ".join(f'"k{i % 3}": {{"m": {i}, "s": "t{i}"}}' for i in range(12)),
    ]


@pytest.mark.parametrize("kind", [C.LIST, C.DICT], ids=lambda k: C_NAMES[k])
def test_items_read_in_place_run_callbacks_as_execute_does(kind):
    calls = []

    class Bound:
        def __init__(self, name, raises=False):
            self.name, self.raises = name, raises

        def __gt__(self, other):
            calls.append((self.name, other))
            if self.raises and other == 3:
                raise ArithmeticError(self.name)
            return False

        __lt__ = __gt__

    class Pattern:
        def search(self, text):
            calls.append(("pattern", text))
            return text != "stop"

    inner = add(de.FieldPlan(), "n", T.INT, min_value=Bound("n", raises=True))
    add(inner, "s", T.STR, pattern=Pattern())
    add(inner, "m", T.INT, max_value=Bound("m"))
    plan = add(de.FieldPlan(), "items", T.NESTED, kind, nested_plan=inner, max_keys=3)
    add(plan, "after", T.INT, min_value=Bound("after"))
    for text in callback_texts(kind):
        outcomes = []
        for run in (lambda: plan.execute_json(text), lambda: plan.execute(json.loads(text))):
            calls.clear()
            outcomes.append((declined_as(plan, run), list(calls)))
        assert outcomes[0][1] == outcomes[1][1], text
        assert outcomes[0][0][1] == outcomes[1][0][1], text  # the same reason for a decline
        assert_same_outcome(outcomes[0][0][0], outcomes[1][0][0])


# ---- diagnostics --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, reason, offset, detail",
    [
        ('{"a": 1,}', "INVALID_JSON", 8, None),
        ('{"a": "\x01"}', "INVALID_JSON", 7, "control character in a string"),
        (b'{"a": "\xff"}', "INVALID_JSON", 7, "invalid UTF-8"),
        ('{"a": "\\q"}', "INVALID_JSON", 7, "invalid escape"),
        ('{"a": NaN}', "JSON_NOT_HANDLED", 6, "NaN or Infinity"),
        # After a UTF-8 byte order mark the document starts, and offsets count the mark.
        (b"\xef\xbb\xbf[1", "INVALID_JSON", 5, None),
        (b"\xef\xbb\xbf", "INVALID_JSON", 3, None),
        (b"\xef\xbb\xbf\xef\xbb\xbf{}", "INVALID_JSON", 3, None),
        (b"\xef\xbb\xbf{\x00}", "INVALID_JSON", 4, None),
        (b"\xef\xbb\xbf[1]", "NOT_A_DICT", None, None),
        ('{"a": [1]}'.encode("utf-16"), "JSON_NOT_HANDLED", 0, "UTF-16 or UTF-32 bytes"),
        ('{"a": [1]}'.encode("utf-32-le"), "JSON_NOT_HANDLED", 0, "UTF-16 or UTF-32 bytes"),
        (b"{\x00", "JSON_NOT_HANDLED", 0, "UTF-16 or UTF-32 bytes"),
        (b"{\x00}", "INVALID_JSON", 1, None),
        ("\ufeff{}", "INVALID_JSON", 0, "a byte order mark"),
        ('{"a": %s}' % ("[" * 300), "JSON_NOT_HANDLED", 6 + 199, "nesting too deep"),
        ("[1]", "NOT_A_DICT", None, None),
        ("[1", "INVALID_JSON", 2, None),
        (5, "TYPE_NOT_HANDLED", None, None),
    ],
)
def test_explain_json_says_where_and_why(data, reason, offset, detail):
    plan = add(de.FieldPlan(), "a", T.PASSTHROUGH, C.LIST)
    assert plan.execute_json(data) is None
    d = plan.explain_json(data)
    assert (d.reason, d.offset) == (reason, offset), d
    if offset is not None:
        assert f"at byte {offset}" in d.message
        assert d.summary == "payload: " + {"INVALID_JSON": "invalid JSON"}.get(
            reason, "JSON form not handled"
        )
    if detail:
        assert f"({detail})" in d.message


def test_explain_json_of_a_field_decline_names_the_field():
    plan = add(de.FieldPlan(), "a", T.INT, flags=F.REQUIRED)
    d = plan.explain_json('{"b": 1}')
    assert (d.reason, d.path, d.offset) == ("MISSING_KEY", "a", None)
    assert str(d) == str(plan.explain({"b": 1}))
    assert plan.explain_json('{"a": 1}') is None


@pytest.mark.parametrize("wrap", [bytes, bytearray])
@pytest.mark.parametrize(
    "body",
    [
        '{"a": 1, "b": "x"}',
        ' \n{"b": "caf\u00e9", "a": "7"} ',
        '{"a": 1, "b": "\\ud800"}',  # a lone surrogate, as json.loads reads it
        '{"b": "x"}',  # a required field missing: declined as without the mark
    ],
)
def test_a_utf8_byte_order_mark_on_a_bytes_body_is_read_natively(body, wrap):
    plan = add(de.FieldPlan(), "a", T.INT, flags=F.REQUIRED)
    add(plan, "b", T.STR)
    marked = wrap(b"\xef\xbb\xbf" + body.encode())
    expected = plan.execute(json.loads(marked))
    assert plan.execute_json(marked) == expected == plan.execute_json(body.encode())
    explained = plan.explain_json(marked)
    assert (explained is None) == (expected is not None)
    if explained is not None:
        assert str(explained) == str(plan.explain_json(body.encode()))


@pytest.mark.parametrize("number", ["12.555", "1e3", "true"])
def test_a_json_number_for_a_decimal_says_what_the_field_takes(number):
    plan = add(de.FieldPlan(), "price", T.DECIMAL)
    d = plan.explain_json('{"price": %s}' % number)
    assert d.reason == "TYPE_NOT_HANDLED"
    assert d.message.endswith("; a DECIMAL field takes text or an int"), d.message
    # The summary, which counts declines of one kind at one place, is unchanged.
    assert d.summary == "field 'price' (DECIMAL): type not handled"
    assert plan.explain_json('{"price": "12.555"}') is None
    assert plan.explain_json('{"price": 12}') is None


def test_stats_count_execute_json_calls():
    plan = add(de.FieldPlan(), "a", T.INT)
    plan.execute_json('{"a": 1}')
    plan.execute_json('{"a": "x"}')
    plan.execute_json("{")
    plan.execute({"a": 1})
    plan.explain_json("{")
    s = plan.stats()
    assert (s["calls"], s["handled"], s["raised"]) == (4, 2, 0)
    assert s["declined"] == {"PARSER_REJECTED": 1, "INVALID_JSON": 1}


# ---- memory -------------------------------------------------------------------------------------


class Raising:
    def __lt__(self, other):
        raise ArithmeticError("no order")

    __gt__ = __lt__


def leak_plan():
    address = add(de.FieldPlan(), "street", T.STR)
    plan = add(de.FieldPlan(), "price", T.DECIMAL, max_digits=6)
    add(plan, "address", T.NESTED, nested_plan=address)
    add(plan, "tags", T.INT, C.LIST)
    add(plan, "ref", T.UUID)
    add(plan, "raw", T.PASSTHROUGH, C.DICT)
    add(plan, "bad", T.INT, min_value=Raising())
    lines = add(add(de.FieldPlan(), "street", T.STR), "bad", T.INT, min_value=Raising())
    # A name read by two fields: each object's frame keeps its value until the frame ends.
    add(lines, "street", T.STR, max_length=8)
    add(plan, "lines", T.NESTED, C.LIST, nested_plan=lines)
    add(plan, "when", T.DATETIME, C.TUPLE)
    add(plan, "by_key", T.NESTED, C.DICT, nested_plan=lines, max_keys=3)
    add(plan, "counts", T.INT, C.DICT)
    return plan


GOOD = (
    '{"price": "1.50", "address": {"street": "\\u00e9x", "k": {"k": [1]}}, "tags": [1, 2],'
    ' "ref": "12345678-1234-5678-1234-567812345678", "raw": {"k": [1, "x"], "k": 2, "j": 1e5},'
    ' "lines": [{"street": "a", "u": [1]}, {"street": "b", "street": "c"}],'
    ' "when": ["2024-02-29T10:11:12+05:30", "2024-02-29 10:11:12"],'
    ' "by_key": {"x": {"street": "p"}, "y": {"street": "q", "u": 1}, "x": {"street": "r"}},'
    ' "counts": {"a": 1, "b": 2.0, "c": "3", "a": 4},'
    ' "skip": [1, {"a": "b"}, 123456789012345678901234567890]}'
)
# More objects than the first block of frames holds: the last ones in a later block.
MANY = GOOD.replace('"lines": [', '"lines": [' + '{"street": "m"}, ' * 10)


@pytest.mark.parametrize(
    "label, text, outcome",
    [
        ("handled", GOOD, "value"),
        ("declined by a rule", GOOD.replace('"1.50"', '"1.5x"'), "none"),
        ("declined in a nested plan", GOOD.replace('"\\u00e9x"', "5"), "none"),
        ("invalid JSON late", GOOD[:-1], "none"),
        ("invalid JSON in a built value", GOOD.replace("[1, 2]", "[1, 2,]"), "none"),
        ("NaN in a built value", GOOD.replace("1e5", "NaN"), "none"),
        ("digit limit", GOOD.replace("123456789012345678901234567890", "1" * 5000), "none"),
        ("raised", GOOD[:-1] + ', "bad": 1}', "raise"),
        (
            "declined in an item read in place",
            GOOD.replace('"street": "a"', '"street": []'),
            "none",
        ),
        ("declined by an item's token", GOOD.replace("10:11:12+05:30", "10:11:99"), "none"),
        ("invalid JSON among items", GOOD.replace('"street": "c"}]', '"street": "c"},]'), "none"),
        ("raised in an item", GOOD.replace('"street": "c"', '"street": "c", "bad": 1'), "raise"),
        ("declined in a member", GOOD.replace('"street": "q"', '"street": 5'), "none"),
        ("declined in a scalar member", GOOD.replace('"c": "3"', '"c": "x"'), "none"),
        ("too many keys", GOOD.replace('"x": {"street": "r"}', '"z": {}, "w": {}'), "none"),
        ("invalid JSON among members", GOOD.replace('"u": 1}', '"u": 1},'), "none"),
        ("raised in a member", GOOD.replace('"street": "r"', '"street": "r", "bad": 1'), "raise"),
        ("items in later blocks", MANY, "value"),
        ("declined in a later block", MANY.replace('"street": "c"', '"street": 5'), "none"),
        ("invalid JSON in a later block", MANY.replace('"c"}]', '"c"},]'), "none"),
        (
            "raised in a later block",
            MANY.replace('"street": "c"', '"street": "c", "bad": 1'),
            "raise",
        ),
    ],
)
@pytest.mark.parametrize("kind", ["str", "bytes", "bytearray"])
def test_no_leak_in_any_outcome(label, text, outcome, kind):
    plan = leak_plan()
    data = {"str": text, "bytes": text.encode(), "bytearray": bytearray(text.encode())}[kind]
    assert native_outcome(lambda: plan.execute_json(data))[0] == outcome

    def run():
        try:
            plan.execute_json(data)
        except ArithmeticError:
            pass
        plan.explain_json(data) if outcome != "raise" else None

    assert_no_leak(run, calls=500)


def test_objects_given_to_the_plan_keep_their_counts():
    import sys

    name, default = "".join(["na", "me"]), ["default"]
    before = [sys.getrefcount(name), sys.getrefcount(default)]
    plan = add(de.FieldPlan(), name, T.PASSTHROUGH, C.LIST, F.HAS_DEFAULT, default_value=default)
    for _ in range(100):
        assert plan.execute_json("{}")[name] is default
        plan.execute_json('{"name": [1]}')
    del plan
    gc.collect()
    assert [sys.getrefcount(name), sys.getrefcount(default)] == before


# ---- the memory a call's frames may take --------------------------------------------------


@contextlib.contextmanager
def frames_bound(per_byte, at_least):
    """The bound on what a call's frames may take, set for the block."""
    old = de._json_frame_bound(per_byte, at_least)
    try:
        yield
    finally:
        de._json_frame_bound(*old)


def wide_items_plan(names, kind=C.LIST, searched=False):
    """A field of objects for a plan of many names, none of them required; `searched` adds a
    name (never present) whose pattern keeps the objects from being validated as they are read."""
    inner = de.FieldPlan()
    for i in range(names):
        add(inner, f"n{i}", T.INT)
    if searched:
        add(inner, "s", T.STR, pattern=re.compile("x"))
    return add(de.FieldPlan(), "items", T.NESTED, kind, nested_plan=inner)


def sparse_document(kind, objects, member="{}"):
    if kind == C.DICT:
        return '{"items": {%s}}' % ",".join(f'"{i}":{member}' for i in range(objects))
    return '{"items": [%s]}' % ",".join([member] * objects)


SPARSE = [
    (C.LIST, "{}"),
    (C.TUPLE, '{"n7": 1}'),
    (C.SET, '{"other": 1}'),
    (C.DICT, "{}"),
    (C.DICT, '{"n39":2}'),
]


@pytest.mark.parametrize("kind, member", SPARSE)
def test_objects_that_would_take_far_more_memory_than_the_document_decline(kind, member):
    # 3,000 objects of a few bytes each, for a plan of 100 names: a frame per object with room
    # for every name would hold over a hundred bytes per byte of the document.
    plan = wide_items_plan(100, kind, searched=True)
    data = sparse_document(kind, 3000, member)
    payload = json.loads(data)
    assert plan.execute_json(data) is None
    d = plan.explain_json(data)
    assert d.reason == "JSON_NOT_HANDLED", d
    assert "(a document whose objects would take too much memory)" in d.message
    # Past the bound the framework's path answers: nothing else about the document declines.
    expected = native_outcome(lambda: plan.execute(payload))
    assert expected[0] in ("value", "none")
    with frames_bound(1 << 20, 0):
        assert_same_outcome(native_outcome(lambda: plan.execute_json(data)), expected)


@pytest.mark.parametrize("kind, member", [(k, m) for k, m in SPARSE if k != C.DICT])
def test_objects_validated_as_read_take_one_frame_whatever_their_number(kind, member):
    # The same objects, validated and released as each is read: their frame is made again for
    # the next, so the bound is never reached and the call answers as execute() does. An
    # explanation keeps its two steps and meets the bound as before.
    plan = wide_items_plan(100, kind)
    data = sparse_document(kind, 3000, member)
    expected = native_outcome(lambda: plan.execute(json.loads(data)))
    assert_same_outcome(native_outcome(lambda: plan.execute_json(data)), expected)
    assert plan.explain_json(data).reason == "JSON_NOT_HANDLED"


@pytest.mark.parametrize("names", [1, 16, 17, 40])
@pytest.mark.parametrize("kind, member", SPARSE)
def test_frames_of_any_plan_size_below_the_bound(names, kind, member):
    # Frames of 1 to 40 slots, each in its pool's blocks (several of them) or on its own, and a
    # top-level frame in the call's storage or on the heap: every result as execute()'s.
    plan = wide_items_plan(names, kind)
    for i in range(names, 20):
        add(plan, f"top{i}", T.STR)
    for objects in (1, 9, 300):
        data = sparse_document(kind, objects, member)
        assert_same_outcome(
            native_outcome(lambda: plan.execute_json(data)), reference(plan, data)[0]
        )


# ---- objects validated as they are read ---------------------------------------------------------


class Key(str):
    """An enum map's key that is not a plain str: looking a str up among such keys asks them."""


def streamed_line(change=None, by_value=None):
    """The plan of a line whose objects are validated as each is read: rules that run no Python
    code on anything json.loads builds. `change` adds one rule that keeps them to the two steps
    (or one that does not)."""
    city = add(add(de.FieldPlan(), "city", T.STR, flags=F.REQUIRED, max_length=8), "zip", T.INT)
    line = add(de.FieldPlan(), "sku", T.STR, flags=F.REQUIRED | F.TRIM, max_length=8)
    add(line, "qty", T.INT, min_value=0, max_value=10.5, multiple_of=1)
    add(line, "price", T.FLOAT, flags=F.ALLOW_NULL, min_value=0.0)
    add(line, "ok", T.BOOL, flags=F.HAS_DEFAULT, default_value=True)
    add(line, "at", T.DATETIME)
    add(line, "day", T.DATE)
    add(line, "hour", T.TIME)
    by_value = {"admin": Role.ADMIN} if by_value is None else by_value
    maps = dict(enum_by_value=by_value, enum_by_name={"ADMIN": Role.ADMIN})
    add(line, "role", T.ENUM, enum_cls=Role, **maps)
    add(line, "city", T.NESTED, nested_plan=city)
    if change:
        change(line, city)
    return line


DISQUALIFIERS = {
    "none": None,
    "pattern": lambda line, city: add(line, "code", T.STR, pattern=re.compile("^a")),
    "a bound of another type": lambda line, city: add(line, "n", T.INT, max_value=Decimal(9)),
    "a step of another type": lambda line, city: add(line, "n", T.INT, multiple_of=Decimal(2)),
    "decimal": lambda line, city: add(line, "d", T.DECIMAL),
    "uuid": lambda line, city: add(line, "u", T.UUID),
    "choice": lambda line, city: add(line, "c", T.CHOICE, choices=frozenset({"a"})),
    "duration": lambda line, city: add(line, "w", T.DURATION),
    "container": lambda line, city: add(line, "tags", T.STR, C.LIST),
    "enum keys of their own": lambda line, city: add(
        line, "e", T.ENUM, enum_cls=Role, enum_by_value={Key("x"): Role.ADMIN}, enum_by_name={}
    ),
    "a name of its own": lambda line, city: add(line, Name("q"), T.INT),
    "nested pattern": lambda line, city: add(city, "code", T.STR, pattern=re.compile("^a")),
    "nested itself": lambda line, city: add(city, "up", T.NESTED, nested_plan=city),
}


def streamed_plan(change=None, kind=C.LIST, by_value=None):
    """An order: an id before its lines, a note after them."""
    plan = add(de.FieldPlan(), "id", T.INT, flags=F.REQUIRED)
    add(plan, "lines", T.NESTED, kind, nested_plan=streamed_line(change, by_value))
    return add(plan, "note", T.STR, max_length=4)


LINE = (
    '{"sku": "a", "qty": 1, "price": 1.5, "at": "2024-02-29T10:11:12+05:30", "day": "2024-01-01",'
    ' "hour": "10:11", "role": "admin", "city": {"city": "x", "zip": 1}, "other": [1, {"a": 2}]}'
)
BAD_LINES = [
    LINE.replace('"qty": 1', '"qty": -1'),  # a bound
    LINE.replace('"qty": 1', '"qty": 11'),  # the float bound
    LINE.replace('"sku": "a"', '"sku": " a"'),  # trimmed text
    LINE.replace('"role": "admin"', '"role": "ADMIN"'),  # by name: a member
    LINE.replace('"role": "admin"', '"role": "nobody"'),
    LINE.replace('"role": "admin"', '"role": 5'),
    LINE.replace('"role": "admin"', '"role": ["admin"]'),  # unhashable
    LINE.replace('"at": "2024-02-29T10:11:12+05:30"', '"at": "2024-02-30"'),
    LINE.replace('"at": "2024-02-29T10:11:12+05:30"', '"at": "2024-02-29T10:11:12.5+05:30:01.5"'),
    LINE.replace('"zip": 1', '"zip": "1"'),
    LINE.replace('"zip": 1', '"zip": 1.5'),
    LINE.replace('"city": "x"', '"city": "far too long"'),
    LINE.replace('"price": 1.5', '"price": null'),
    LINE.replace('"price": 1.5', '"price": "1e400"'),
    LINE.replace('"sku": "a", ', ""),  # missing
    "null",
    "7",
    "[]",
]


def streamed_documents(lines_key="lines"):
    """Orders whose lines pass or decline anywhere, with the fields around them declining too,
    a syntax error after a declining line, and the lines given twice."""

    def order(lines, head='"id": 1', tail='"note": "n"'):
        parts = [p for p in (head, '"%s": [%s]' % (lines_key, ", ".join(lines)), tail) if p]
        return "{%s}" % ", ".join(parts)

    docs = [order([]), order([LINE]), order([LINE] * 20)]
    for bad in BAD_LINES:
        docs += [order([bad]), order([LINE, bad, LINE]), order([LINE] * 9 + [bad] + [LINE] * 9)]
    bad = BAD_LINES[0]
    docs += [
        order([LINE, bad], head=""),  # an earlier field's decline wins
        order([LINE, bad], head='"id": "x"'),
        order([LINE, bad], tail='"note": "too long"'),
        order([LINE], tail='"note": "too long"'),
        order([LINE, bad, LINE, BAD_LINES[4]], tail='"note": 1'),
        order([LINE, bad]).replace(', "note"', ', "note" "'),  # invalid after the lines
        order([LINE, bad]).replace("}]", "},]"),
        order([LINE, bad]) + ",",
        order([LINE, bad], tail='"%s": [%s]' % (lines_key, LINE)),  # given again: the last
        order([LINE], tail='"%s": [%s]' % (lines_key, bad)),
        order([LINE], tail='"%s": null' % lines_key),
        '{"id": 1, "%s": {"a": %s}}' % (lines_key, LINE),
        '{"id": 1, "%s": "x"}' % lines_key,
        order([LINE.replace('"sku": "a"', '"sku": "a", "sku": "b", "qty": 2')]),
    ]
    return docs


# An ENUM field is proved only where its maps are read by text, which the version fence builds.
ENUM_TEXT = de._fast_paths()["enum_text"]


def streamed_least_bound(plan, text):
    """The fewest bytes of frames with which execute_json reads `text` to a result."""
    low, high = 0, 1 << 24
    while low < high:
        mid = (low + high) // 2
        with frames_bound(0, mid):
            passed = plan.execute_json(text) is not None
        low, high = (low, mid) if passed else (mid + 1, high)
    return low


@pytest.mark.parametrize("kind", [C.LIST, C.TUPLE, C.SET, C.DICT], ids=lambda k: C_NAMES[k])
@pytest.mark.parametrize("change", list(DISQUALIFIERS), ids=str)
def test_lines_validated_as_read_or_after_the_reading_give_executes_outcome(change, kind):
    plan = streamed_plan(DISQUALIFIERS[change], kind)
    for text in streamed_documents():
        if kind == C.DICT:
            text = text.replace("[", "{").replace("]", "}")  # not objects: declined as built
        for data in as_kinds(text):
            assert_like_reference(plan, data)


@pytest.mark.parametrize("change", list(DISQUALIFIERS), ids=str)
def test_lines_below_the_top_level_give_executes_outcome(change):
    plan = de.FieldPlan()
    lines = add(de.FieldPlan(), "lines", T.NESTED, C.LIST, nested_plan=streamed_line())
    add(plan, "id", T.INT, flags=F.REQUIRED)
    add(plan, "body", T.NESTED, nested_plan=lines)
    for text in streamed_documents():
        assert_like_reference(plan, text.replace('"lines": ', '"body": {"lines": ') + "}")


def test_only_objects_that_run_no_python_code_are_validated_as_read():
    # Validated as read, the objects' frames are made once: the document takes a small part of
    # the frames that reading every object first takes. Each rule that may run Python code, a
    # container kind other than a sequence, and lines below the top level keep the two steps.
    # (A plan of names that are not all plain text reads no frames at all.)
    text = '{"id": 1, "lines": [%s]}' % ", ".join([LINE] * 200)
    two_steps = streamed_least_bound(streamed_plan(DISQUALIFIERS["pattern"]), text)
    for change in set(DISQUALIFIERS) - {"a name of its own"}:
        least = streamed_least_bound(streamed_plan(DISQUALIFIERS[change]), text)
        if change in ("none", "nested itself") and ENUM_TEXT:
            assert least < two_steps / 2, change
        else:
            assert least > two_steps * 0.9, change
    tuples = streamed_least_bound(streamed_plan(kind=C.TUPLE), text)
    assert (tuples < two_steps / 2) == ENUM_TEXT
    below = '{"id": 1, "body": %s}' % text
    plan = add(de.FieldPlan(), "id", T.INT)
    add(plan, "body", T.NESTED, nested_plan=streamed_plan())
    assert streamed_least_bound(plan, below) > two_steps / 2


def test_an_enum_map_changed_between_calls_is_proved_again():
    calls = []

    class Watched(str):
        def __eq__(self, other):
            calls.append(other)
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    by_value = {"admin": Role.ADMIN}
    plan = streamed_plan(by_value=by_value)
    text = '{"id": 1, "lines": [%s]}' % ", ".join([LINE.replace('"admin"', '"nobody"')] * 3)
    small = streamed_least_bound(plan, '{"id": 1, "lines": [%s]}' % ", ".join([LINE] * 200))
    assert_like_reference(plan, text)
    # A key that equals "nobody" by its own __eq__: the lookup asks it, after the reading.
    by_value[Watched("nobody")] = Role.ADMIN
    for run in (lambda: plan.execute(json.loads(text)), lambda: plan.execute_json(text)):
        calls.clear()
        result = run()
        assert result is not None and calls == ["nobody"] * 3
    after = streamed_least_bound(plan, '{"id": 1, "lines": [%s]}' % ", ".join([LINE] * 200))
    assert after > small if ENUM_TEXT else after == small


@in_child
def test_objects_validated_as_read_meet_the_recursion_limit_where_the_two_steps_do():
    # The level each line's validation takes is taken once for a run of lines: at every depth
    # near the interpreter's limit, lines validated as read give what lines validated after the
    # reading give (the twin's pattern names a field no line has).
    sys.setrecursionlimit(100_000)
    text = '{"id": 1, "lines": [%s]}' % ", ".join([LINE] * 48)
    streamed, two_steps = streamed_plan(), streamed_plan(DISQUALIFIERS["pattern"])

    def via_c(n, f):
        # Each level passes through a C call, which spends the interpreter's C recursion budget.
        return f() if n == 0 else next(map(lambda _: via_c(n - 1, f), [0]))

    def outcome(n, plan):
        try:
            return native_outcome(lambda: via_c(n, lambda: plan.execute_json(text)))
        except RecursionError:
            return "RecursionError"  # before the call

    assert outcome(0, streamed) == outcome(0, two_steps)
    low, high = 0, 1
    while outcome(high, two_steps)[0] == "value":
        low, high = high, high * 2
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if outcome(mid, two_steps)[0] == "value" else (low, mid)
    for n in range(max(low - 3, 0), low + 4):
        assert_same_outcome(outcome(n, streamed), outcome(n, two_steps))


def order_document():
    line = {"sku": "x-1", "qty": 3, "at": "2024-02-29T10:11:12+05:30", "tags": ["a", "b"]}
    return json.dumps({"id": 7, "lines": [dict(line, qty=i) for i in range(300)]})


def order_plan():
    line = add(de.FieldPlan(), "sku", T.STR, F.REQUIRED, max_length=16)
    add(line, "qty", T.INT, min_value=0)
    add(line, "at", T.DATETIME)
    add(line, "tags", T.STR, C.LIST)
    add(line, "note", T.STR)
    return add(add(de.FieldPlan(), "id", T.INT), "lines", T.NESTED, C.LIST, nested_plan=line)


def test_usual_documents_stay_far_below_the_bound():
    # An eighth of the bound, and none of it given whatever the size: still read in place.
    plan, text = order_plan(), order_document()
    expected = reference(plan, text)[0]
    with frames_bound(8, 0):
        assert_same_outcome(native_outcome(lambda: plan.execute_json(text)), expected)


def least_bound(plan, text):
    """The fewest bytes of frames that let the call read `text` in place."""
    low, high = 0, 1 << 24
    while low < high:
        mid = (low + high) // 2
        with frames_bound(0, mid):
            passed = plan.explain_json(text) is None or plan.explain_json(text).reason != (
                "JSON_NOT_HANDLED"
            )
        low, high = (low, mid) if passed else (mid + 1, high)
    return low


@pytest.mark.parametrize("names", [1, 4, 8])
def test_an_object_read_takes_no_more_than_the_dict_json_loads_makes_of_it(names):
    # Objects of one key each, for plans of up to 8 names: what the frames and item slots take
    # per object (the least bound that lets the document be read) against the dict and the list
    # entry that json.loads gives the same object.
    plan = wide_items_plan(names)
    objects = 1000
    data = sparse_document(C.LIST, objects, '{"n0": 1}')
    per_object = least_bound(plan, data) / objects
    assert per_object <= sys.getsizeof({"n0": 1}) + 8, per_object


@pytest.mark.parametrize("text", [GOOD, MANY])
def test_the_bound_may_fall_anywhere_in_a_document(text):
    plan = leak_plan()
    least = least_bound(plan, text)
    assert least > 0
    for at_least in range(0, least + 64, 16):
        with frames_bound(0, at_least):
            native = assert_like_reference(plan, text)
        assert (native[0] == "none") == (at_least < least), at_least


@pytest.mark.parametrize("share", [0, 0.3, 0.6, 0.99, 1])
@pytest.mark.parametrize("text", [GOOD, MANY])
def test_no_leak_where_the_bound_falls(text, share):
    plan = leak_plan()
    at_least = int(least_bound(plan, text) * share)
    data = text.encode()

    def run():
        plan.execute_json(data)
        plan.explain_json(data)

    with frames_bound(0, at_least):
        assert native_outcome(lambda: plan.execute_json(data))[0] == (
            "value" if share == 1 else "none"
        )
        assert_no_leak(run, calls=300)


# ---- callbacks that re-enter or change things (in a child process: a crash fails one test) -


@in_child
def test_reentrant_callbacks_during_validation():
    NONE = dict(default_value=None, min_value=None, max_value=None, min_length=-1, max_length=-1)

    plan = de.FieldPlan()
    text = '{"s": "abc", "n": 5, "l": [1, 2], "x": {"y": [1, 2, 3]}}'
    seen = []

    class Search:
        def search(self, s):
            # Re-enters the plan, tries to change it, collects, walks the heap.
            seen.append(plan.execute_json(text))
            try:
                plan.add("z", T.INT, 0, 0, **NONE)
            except RuntimeError:
                seen.append("refused")
            gc.collect()
            for o in gc.get_objects():
                if isinstance(o, list) and len(o) < 5:
                    len(o)
            return None if len(seen) > 3 else s

    class Bound:
        def __lt__(self, other):
            data[:] = b"[]"  # the caller's buffer, changed mid-call
            return False

        __gt__ = __lt__

    plan.add("s", T.STR, 0, 0, **{**NONE}, pattern=Search())
    plan.add("n", T.INT, 0, 0, **{**NONE, "min_value": Bound()})
    plan.add("l", T.INT, C.LIST, 0, **NONE)
    data = bytearray(text.encode())
    for _ in range(3):
        plan.execute_json(data)  # any outcome but a crash: the buffer changes under the call
        data = bytearray(text.encode())
    assert "refused" in seen
    assert len(plan) == 3


@in_child
def test_finalisers_run_by_collections_while_reading():
    plan = de.FieldPlan()
    plan.add("v", T.PASSTHROUGH, C.LIST, 0, None, None, None, -1, -1)
    grabbed = []

    class Grab:
        def __del__(self):
            # Runs inside an allocation of the reader: look at everything half built.
            for o in gc.get_objects():
                if isinstance(o, (list, dict)):
                    grabbed.append(len(o))
            try:
                plan.add("w", T.INT, 0, 0, None, None, None, -1, -1)
            except RuntimeError:
                pass

    gc.set_threshold(1, 1, 1)
    text = '{"v": [' + ",".join(['{"k": [1, "x", {"y": null}]}'] * 2000) + "]}"
    for _ in range(20):
        a = Grab()
        b = Grab()
        a.b = b
        b.a = a
        del a, b
        got = plan.execute_json(text)
        assert got is None or len(got["v"]) == 2000


# ---- JSON columns: the same reader in front of the standard scanner -------------------------

COLUMN_TEXTS = [
    '{"a": 1, "b": [true, false, null], "c": {"a": "x"}}', "[1, 2.5, -0, 1e400]", '"text"', "7",
    ' {"k": "\\u00e9\\ud83d\\ude00"} ', '[{"k": 1}, {"k": 2}, {"k": 3}]', "[NaN]", "[" * 300,
    '{"a": 1,}', "", '{"a": 1} x', '{"a": 1, "a": 2}', '{"n": ' + "9" * 5000 + "}",
]  # fmt: skip


@pytest.mark.parametrize("text", COLUMN_TEXTS)
def test_json_column_values_are_what_json_loads_builds(text):
    try:
        expected = ("value", json.loads(text))
    except (ValueError, RecursionError) as e:
        expected = ("raise", type(e))
    try:
        got = ("value", de.convert(T.JSON, text))
    except (ValueError, RecursionError) as e:
        got = ("raise", type(e))
    assert got[0] == expected[0]
    if got[0] == "value":
        assert repr(got[1]) == repr(expected[1])


def test_json_column_keys_are_shared_within_a_document_only():
    text = '[{"key": 1}, {"key": 2}]'
    one, two = de.convert(T.JSON, text), de.convert(T.JSON, text)
    assert list(one[0])[0] is list(one[1])[0]
    assert list(one[0])[0] is not list(two[0])[0]
