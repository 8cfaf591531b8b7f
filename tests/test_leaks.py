"""Every entry point, in each of its outcomes, run hundreds of times: no memory kept, and every
object a caller hands to a plan is released again, exactly once, when the plan goes away."""

import collections
import datetime
import decimal
import gc
import sys
import uuid

import pytest
from field_plans import add
from helpers import COUNTS_BLOCKS, LEAK_CALLS, assert_no_leak
from velmora import _dataengine as de

TC = de.TypeCode
FK = de.ColumnFlags.FK_WRAP
CALLS = LEAK_CALLS  # per round; assert_no_leak runs one warm-up round and three measured ones

SUCCESS = object()  # the outcome "returned a value that is not None"


def fresh(text):
    """A str that is not interned (interned strings are immortal and keep no count)."""
    return "".join(list(text))


def fresh_int(n):
    return int(str(n))


def refcounts(objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def reachable(obj, depth=3):
    """The caller's objects inside an input: containers, their keys and items, a few levels."""
    out = [obj]
    if depth and isinstance(obj, dict):
        for k, v in obj.items():
            out += [k] + reachable(v, depth - 1)
    elif depth and isinstance(obj, (list, tuple)):
        for v in obj:
            out += reachable(v, depth - 1)
    return out


def run_expecting(fn, outcome):
    """Wraps fn so that every call also checks that it took the intended path."""
    if isinstance(outcome, type) and issubclass(outcome, BaseException):

        def run():
            try:
                fn()
            except outcome:
                return
            raise AssertionError(f"{fn} did not raise {outcome.__name__}")

    elif outcome is SUCCESS:

        def run():
            assert fn() is not None

    else:

        def run():
            assert fn() is None

    return run


class Model:
    pass


class SlotsModel:
    __slots__ = ("a",)


class ReadOnlyOriginal:
    @property
    def _original_values(self):
        return {}


class NewRaises:
    def __new__(cls):
        raise ValueError("no instance today")


class UUIDSub(uuid.UUID):
    pass


class GetattrRaises:
    def __getattribute__(self, name):
        raise KeyError(name)


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError


class KeepsItsError:
    """Raises a new error from __bool__ each time and keeps it, with the traceback it carries."""

    raised = None

    def __bool__(self):
        self.raised = LookupError("kept by the value")
        raise self.raised


def placeholder(value, field_name, owner_model_name):
    return (value, field_name, owner_model_name)


class Related:
    """A placeholder class: constructed natively."""

    def __init__(self, pk, *, field_name, owner_model_name):
        self.pk, self.field_name, self.owner_model_name = pk, field_name, owner_model_name


class InitReturns:
    def __init__(self, pk, **kw):
        self.pk = pk
        return pk


class InitRaises:
    def __init__(self, pk, **kw):
        self.pk = pk
        raise ValueError(pk)


def placeholder_raises(value, field_name, owner_model_name):
    raise ValueError(field_name)


def row_plan(model=Model, columns=(), related=placeholder, name="Book"):
    plan = de.RowPlan()
    plan.set_model(model, related, name)
    for key, attr, code, flags in columns:
        plan.add(key, attr, code, flags)
    return plan


ALL_CODES = [
    ("s", TC.STR, "text"),
    ("i", TC.INT, 7),
    ("f", TC.FLOAT, 1.5),
    ("b", TC.BOOL, "false"),
    ("d", TC.DATE, "2024-02-29"),
    ("dt", TC.DATETIME, "2024-02-29T10:11:12+01:00"),
    ("t", TC.TIME, "10:11:12.5"),
    ("dec", TC.DECIMAL, "1.50"),
    ("dec_f", TC.DECIMAL, 0.1),
    ("u", TC.UUID, "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"),
    ("u_ctor", TC.UUID, "0a1b2c3d4e5f-6a7b-8c9d-0e1f2a3b4c5d"),  # constructor, not fast path
    ("j", TC.JSON, '{"a": [1, 2, {"b": null}]}'),
    ("j_bad", TC.JSON, "{bad"),
    ("by", TC.BYTES, b"\x00\x01"),
    ("blank", TC.DATE, "  "),
    ("none", TC.INT, None),
]


def all_codes_plan(flags=0):
    return row_plan(columns=[(k, k, code, flags) for k, code, _ in ALL_CODES])


ALL_CODES_ROWS = [{k: v for k, _, v in ALL_CODES} for _ in range(5)]


def one_col(code, flags=0, **kw):
    return row_plan(columns=[("v", "v", code, flags)], **kw)


def unbound_plan():
    plan = de.RowPlan()
    plan.add("v", "v", TC.INT, 0)
    return plan


ROW_EXECUTE = [
    ("every-code", lambda: all_codes_plan(), ALL_CODES_ROWS, SUCCESS),
    ("every-code-wrapped", lambda: all_codes_plan(FK), ALL_CODES_ROWS, SUCCESS),
    ("empty-list", unbound_plan, [], SUCCESS),
    ("no-columns", lambda: row_plan(), [{}, {"x": 1}], SUCCESS),
    ("existing-uuid", lambda: one_col(TC.UUID), [{"v": uuid.uuid4()}], SUCCESS),
    ("not-a-list", lambda: one_col(TC.INT), ({"v": 1},), None),
    ("row-not-dict", lambda: one_col(TC.INT), [{"v": 1}, 5], None),
    ("missing-key", lambda: one_col(TC.INT), [{"v": 1}, {"w": 1}], None),
    ("unhashable-key-lookup", lambda: row_plan(columns=[(("a", []), "v", 1, 0)]), [{}], None),
    ("passthrough", lambda: one_col(TC.PASSTHROUGH), [{"v": 1}], None),
    ("unhandled-code", lambda: one_col(TC.DURATION), [{"v": 1}], None),
    ("parser-raises", lambda: one_col(TC.DATE), [{"v": "2024-02-29"}, {"v": "x"}], None),
    ("decimal-raises", lambda: one_col(TC.DECIMAL), [{"v": True}], None),
    ("uuid-ctor-raises", lambda: one_col(TC.UUID), [{"v": "not-a-uuid"}], None),
    ("uuid-surrogate", lambda: one_col(TC.UUID), [{"v": "\ud800" * 36}], None),
    ("uuid-subclass", lambda: one_col(TC.UUID), [{"v": UUIDSub(int=1)}], None),
    ("non-ascii-blank", lambda: one_col(TC.DATE), [{"v": "\u00a0"}], None),
    ("bool-raises", lambda: one_col(TC.BOOL), [{"v": Truthless()}], None),
    (
        "placeholder-raises",
        lambda: one_col(TC.INT, FK, related=placeholder_raises),
        [{"v": 1}, {"v": 2}],
        None,
    ),
    ("placeholder-not-callable", lambda: one_col(TC.INT, FK, related=42), [{"v": 1}], None),
    ("placeholder-class", lambda: one_col(TC.INT, FK, related=Related), [{"v": 1}], SUCCESS),
    (
        "placeholder-class-init-returns",
        lambda: one_col(TC.INT, FK, related=InitReturns),
        [{"v": 1}],
        None,
    ),
    ("read-only-original", lambda: one_col(TC.INT, model=ReadOnlyOriginal), [{"v": 1}], None),
    ("new-raises", lambda: one_col(TC.INT, model=NewRaises), [{"v": 1}], ValueError),
    ("unbound", unbound_plan, [{"v": 1}], SystemError),
    ("slots-only", lambda: one_col(TC.INT, model=SlotsModel), [{"v": 1}], AttributeError),
    ("model-is-an-int", lambda: one_col(TC.INT, model=42), [{"v": 1}], TypeError),
    ("rows-none", lambda: one_col(TC.INT), None, TypeError),
]


@pytest.mark.parametrize(
    "make_plan, rows, outcome", [c[1:] for c in ROW_EXECUTE], ids=[c[0] for c in ROW_EXECUTE]
)
def test_row_plan_execute_keeps_nothing(make_plan, rows, outcome):
    plan = make_plan()
    run = run_expecting(lambda: plan.execute(rows), outcome)
    run()
    before = refcounts(reachable(rows))
    assert_no_leak(run, calls=CALLS)
    assert refcounts(reachable(rows)) == before


# Rows as tuples or lists (execute_tuples, explain_tuples), in every outcome.
ALL_CODES_TUPLES = [tuple(v for _, _, v in ALL_CODES) for _ in range(3)] + [
    [v for _, _, v in ALL_CODES] for _ in range(2)
]
ROW_TUPLES = [
    ("every-code", lambda: all_codes_plan(), ALL_CODES_TUPLES, SUCCESS),
    ("every-code-wrapped", lambda: all_codes_plan(FK), ALL_CODES_TUPLES, SUCCESS),
    ("empty-list", unbound_plan, [], SUCCESS),
    ("no-columns", lambda: row_plan(), [(), []], SUCCESS),
    ("not-a-list", lambda: one_col(TC.INT), ((1,),), None),
    ("row-a-dict", lambda: one_col(TC.INT), [(1,), {"v": 1}], None),
    ("short-row", lambda: one_col(TC.INT), [(1,), ()], None),
    ("long-row", lambda: one_col(TC.INT), [(1,), [1, fresh("x")]], None),
    ("parser-raises", lambda: one_col(TC.DATE), [(fresh("2024-02-29"),), ("x",)], None),
    ("uuid-ctor-raises", lambda: one_col(TC.UUID), [[fresh("not-a-uuid")]], None),
    (
        "placeholder-raises",
        lambda: one_col(TC.INT, FK, related=placeholder_raises),
        [(fresh_int(10**20),)],
        None,
    ),
    ("placeholder-class", lambda: one_col(TC.INT, FK, related=Related), [(1,), [2]], SUCCESS),
    ("placeholder-class-raises", lambda: one_col(TC.INT, FK, related=InitRaises), [(1,)], None),
    ("read-only-original", lambda: one_col(TC.INT, model=ReadOnlyOriginal), [(1,)], None),
    ("new-raises", lambda: one_col(TC.INT, model=NewRaises), [(1,)], ValueError),
    ("unbound", unbound_plan, [(1,)], SystemError),
    ("slots-only", lambda: one_col(TC.INT, model=SlotsModel), [[1]], AttributeError),
    ("rows-none", lambda: one_col(TC.INT), None, TypeError),
]


@pytest.mark.parametrize("method", ["execute_tuples", "explain_tuples"])
@pytest.mark.parametrize(
    "make_plan, rows, outcome", [c[1:] for c in ROW_TUPLES], ids=[c[0] for c in ROW_TUPLES]
)
def test_row_plan_tuples_keep_nothing(make_plan, rows, outcome, method):
    plan = make_plan()
    if method == "explain_tuples":
        outcome = explained(outcome)
    run = run_expecting(lambda: getattr(plan, method)(rows), outcome)
    run()
    before = refcounts(reachable(rows))
    assert_no_leak(run, calls=CALLS)
    assert refcounts(reachable(rows)) == before


CONVERT = [
    ("passthrough", TC.PASSTHROUGH, object(), SUCCESS),
    ("passthrough-text", TC.PASSTHROUGH, "x", SUCCESS),
    ("str-exact", TC.STR, "x", SUCCESS),
    ("str-of-object", TC.STR, 12.5, SUCCESS),
    ("str-of-int", TC.STR, 12345, SUCCESS),
    ("int-exact", TC.INT, 5, SUCCESS),
    ("int-of-text", TC.INT, "123456789012345678901234567890", SUCCESS),
    ("int-of-bool", TC.INT, True, SUCCESS),
    ("float-of-text", TC.FLOAT, "1e3", SUCCESS),
    ("float-of-decimal-text", TC.FLOAT, "1.5", SUCCESS),
    ("bool", TC.BOOL, "false", SUCCESS),
    ("bool-of-list", TC.BOOL, [1], SUCCESS),
    ("date", TC.DATE, "2024-02-29", SUCCESS),
    ("datetime", TC.DATETIME, "2024-02-29T01:02:03", SUCCESS),
    ("datetime-offset", TC.DATETIME, "2024-02-29T10:30:00+01:00", SUCCESS),
    ("time", TC.TIME, "01:02", SUCCESS),
    ("time-10-30", TC.TIME, "10:30", SUCCESS),
    ("date-not-str", TC.DATE, 5, SUCCESS),
    ("decimal-float", TC.DECIMAL, 0.1, SUCCESS),
    ("decimal-text", TC.DECIMAL, "1.5", SUCCESS),
    ("uuid-fast", TC.UUID, "urn:uuid:{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", SUCCESS),
    ("uuid-fast-canonical", TC.UUID, "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", SUCCESS),
    ("uuid-ctor", TC.UUID, "0a1b2c3d4e5f-6a7b-8c9d-0e1f2a3b4c5d", SUCCESS),
    ("uuid-ctor-prefix", TC.UUID, "uuid:0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", SUCCESS),
    ("json", TC.JSON, b'[1, {"a": "b"}]', SUCCESS),
    ("json-text", TC.JSON, '{"a": [1, 2]}', SUCCESS),
    ("bytes-of-text", TC.BYTES, "\u00e9\U0001f600", SUCCESS),
    ("bytes-of-accented-text", TC.BYTES, "\u00e9t\u00e9", SUCCESS),
    ("bytes-bytearray", TC.BYTES, bytearray(b"ab"), SUCCESS),
    ("str-none", TC.STR, None, SUCCESS),
    ("passthrough-none", TC.PASSTHROUGH, None, None),
    ("int-bad-text", TC.INT, "x", ValueError),
    ("float-none", TC.FLOAT, None, TypeError),
    ("bool-raises", TC.BOOL, Truthless(), ZeroDivisionError),
    ("bool-raises-and-keeps-it", TC.BOOL, KeepsItsError(), LookupError),
    ("date-bad", TC.DATE, "", ValueError),
    ("date-bad-text", TC.DATE, "x", ValueError),
    ("decimal-bad", TC.DECIMAL, "x", decimal.InvalidOperation),
    ("decimal-none", TC.DECIMAL, None, TypeError),
    ("uuid-bad", TC.UUID, "not-a-uuid", ValueError),
    ("uuid-bad-short", TC.UUID, "x", ValueError),
    ("uuid-surrogate", TC.UUID, "\udc80", UnicodeEncodeError),
    ("uuid-surrogates", TC.UUID, "\ud800" * 32, UnicodeEncodeError),
    ("json-bad", TC.JSON, "{bad", ValueError),
    ("bytes-surrogate", TC.BYTES, "a\ud800", UnicodeEncodeError),
    ("bytes-lone-surrogate", TC.BYTES, "\udc80", UnicodeEncodeError),
    ("unsupported", TC.DURATION, 1, SystemError),
    ("unsupported-code", TC.UNSUPPORTED, "x", SystemError),
    ("unsupported-255", -1, 1, SystemError),
    ("code-float", 1.0, 1, TypeError),
    ("code-too-big", 2**31, 1, TypeError),
]


@pytest.mark.parametrize(
    "code, raw, outcome", [c[1:] for c in CONVERT], ids=[c[0] for c in CONVERT]
)
def test_convert_keeps_nothing(code, raw, outcome):
    run = run_expecting(lambda: de.convert(code, raw), outcome)
    run()
    before = refcounts([raw])
    assert_no_leak(run, calls=CALLS)
    assert refcounts([raw]) == before


UUIDS = [
    ("canonical", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", SUCCESS),
    ("urn-braces-plain", "urn:uuid:{0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d}", SUCCESS),
    ("str-subclass", type("S", (str,), {})("f" * 32), SUCCESS),
    ("declined", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", None),
    ("urn-braces-hyphens", "urn:uuid:{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", SUCCESS),
    ("declined-uuid-prefix", "uuid:0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", None),
    ("declined-non-ascii-lead", "\u00e9" + "1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", None),
    ("non-ascii", "\u00e9" * 16, None),
    ("empty", "", None),
    ("not-str", 123, TypeError),
    ("surrogate", "\ud800" * 32, UnicodeEncodeError),
    ("none", None, TypeError),
]


@pytest.mark.parametrize("text, outcome", [c[1:] for c in UUIDS], ids=[c[0] for c in UUIDS])
def test_uuid_from_string_keeps_nothing(text, outcome):
    run = run_expecting(lambda: de.uuid_from_string(text), outcome)
    run()
    assert_no_leak(run, calls=CALLS)


class EqRaises:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = None


# execute_tuples(columns=...): the names checked against the plan's keys, in every outcome.
ROW_COLUMNS = [
    ("the-keys", [fresh("v")], SUCCESS),
    ("the-keys-as-a-tuple", (fresh("v"),), SUCCESS),
    ("another-name", [fresh("w")], None),
    ("one-too-many", [fresh("v"), fresh("w")], None),
    ("one-too-few", [], None),
    ("comparison-raises", [EqRaises()], None),
    ("not-a-list", fresh("v"), TypeError),
]


@pytest.mark.parametrize("method", ["execute_tuples", "explain_tuples"])
@pytest.mark.parametrize(
    "columns, outcome", [c[1:] for c in ROW_COLUMNS], ids=[c[0] for c in ROW_COLUMNS]
)
def test_row_plan_columns_keep_nothing(columns, outcome, method):
    plan = one_col(TC.INT)
    if method == "explain_tuples" and outcome in (SUCCESS, None):
        outcome = explained(outcome)
    rows = [(fresh_int(10**20),)]
    run = run_expecting(lambda: getattr(plan, method)(rows, columns=columns), outcome)
    run()
    # Measured outside the assert, whose rewriting holds the intermediate lists.
    before = refcounts(reachable(columns) + reachable(rows))
    assert_no_leak(run, calls=CALLS)
    after = refcounts(reachable(columns) + reachable(rows))
    assert after == before


def test_row_plan_keys_keep_nothing():
    plan = all_codes_plan()
    assert_no_leak(run_expecting(plan.keys, SUCCESS), calls=CALLS)
    assert_no_leak(run_expecting(de.RowPlan().keys, SUCCESS), calls=CALLS)


def test_noop_keeps_nothing():
    assert_no_leak(run_expecting(de.noop, None), calls=CALLS)
    assert_no_leak(run_expecting(lambda: de.noop(1), TypeError), calls=CALLS)


@pytest.mark.parametrize("name", ["_fast_paths", "_json_route_answers", "_stop_failing_new"])
def test_diagnostics_keep_nothing(name):
    fn = getattr(de, name)
    assert_no_leak(fn, calls=CALLS)
    assert_no_leak(run_expecting(lambda: fn(1), TypeError), calls=CALLS)


def test_the_frames_bound_hook_keeps_nothing():
    def set_and_restore():
        return de._json_frame_bound(*de._json_frame_bound(1, 2))

    assert_no_leak(run_expecting(set_and_restore, SUCCESS), calls=CALLS)
    assert_no_leak(run_expecting(lambda: de._json_frame_bound(1), TypeError), calls=CALLS)


def test_failing_operator_new_on_demand_keeps_nothing():
    def armed_and_stopped():
        de._fail_new(1 << 40, 0)  # far beyond any call made before it is stopped
        return de._stop_failing_new()

    assert_no_leak(run_expecting(armed_and_stopped, SUCCESS), calls=CALLS)
    assert_no_leak(run_expecting(lambda: de._fail_new(), TypeError), calls=CALLS)


def leaks_an_object(kept):
    return lambda: kept.append(object())


def leaks_an_instance_per_row(kept):
    class Kept:
        def __new__(cls):
            obj = object.__new__(cls)
            kept.append(obj)
            return obj

    plan = one_col(TC.INT, model=Kept)
    return lambda: plan.execute([{"v": 1}])


@pytest.mark.skipif(not COUNTS_BLOCKS, reason="blocks are not counted without pymalloc")
@pytest.mark.parametrize("make_leak", [leaks_an_object, leaks_an_instance_per_row])
def test_a_planted_leak_of_one_block_per_call_fails_the_check(make_leak):
    kept = []
    with pytest.raises(AssertionError, match="blocks kept after"):
        assert_no_leak(make_leak(kept), calls=CALLS)


def fields(*specs, nested=None):
    """A FieldPlan from (name, code, container, flags, keyword constraints) tuples."""
    plan = de.FieldPlan()
    for name, code, container, flags, kw in specs:
        add(plan, name, code, container, flags, **kw)
    return plan


class Level(__import__("enum").Enum):
    LOW = 1
    HIGH = 2


class RaisingMeta(type):
    def __instancecheck__(cls, obj):
        raise LookupError("cannot tell")


class Unjudgeable(metaclass=RaisingMeta):
    pass


LEVELS = dict(
    enum_cls=Level,
    enum_by_value={1: Level.LOW, 2: Level.HIGH},
    enum_by_name={"LOW": Level.LOW, "HIGH": Level.HIGH},
)


def every_code_plan():
    import re

    item = fields(
        ("sku", TC.STR, 0, 1, dict(pattern=re.compile(r"\d"))),
        ("qty", TC.INT, 0, 0, dict(min_value=1)),
    )
    return fields(
        ("s", TC.STR, 0, 16, dict(min_length=1, max_length=20, pattern=re.compile("a"))),
        ("i", TC.INT, 0, 0, dict(min_value=0, max_value=10**30, multiple_of=3)),
        ("f", TC.FLOAT, 0, 0, dict(min_value=0.0)),
        ("b", TC.BOOL, 0, 0, {}),
        ("d", TC.DATE, 0, 0, {}),
        ("dt", TC.DATETIME, 0, 0, {}),
        ("t", TC.TIME, 0, 0, {}),
        (
            "dec",
            TC.DECIMAL,
            0,
            0,
            dict(max_digits=6, decimal_places=2, min_value=decimal.Decimal(0)),
        ),
        ("u", TC.UUID, 0, 0, {}),
        ("by", TC.BYTES, 0, 0, dict(max_length=10)),
        ("w", TC.DURATION, 0, 0, {}),
        ("c", TC.CHOICE, 0, 0, dict(choices=frozenset({"x", "y"}))),
        ("e", TC.ENUM, 0, 0, LEVELS),
        ("n", TC.NESTED, 0, 0, dict(nested_plan=item)),
        ("ln", TC.NESTED, 1, 0, dict(nested_plan=item, max_items=5)),
        ("li", TC.INT, 1, 0, dict(min_items=1)),
        ("se", TC.STR, 2, 0, {}),
        ("tu", TC.FLOAT, 3, 0, {}),
        ("di", TC.UUID, 4, 0, dict(max_keys=3)),
        ("missing", TC.INT, 0, 4, dict(default_value=[1, 2])),
        ("null", TC.INT, 0, 2, {}),
    )


EVERY_CODE_PAYLOAD = {
    "s": "abc",
    "i": "123456789012345678901234567890",
    "f": 2,
    "b": True,
    "d": "2024-02-29",
    "dt": "2024-02-29T10:11:12+01:00",
    "t": "10:11",
    "dec": "12.50",
    "u": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
    "by": bytearray(b"abc"),
    "w": 1.5,
    "c": "x",
    "e": "HIGH",
    "n": {"sku": "a1", "qty": 2, "extra": 1},
    "ln": [{"sku": "9", "qty": 1}] * 3,
    "li": (1, "2", 3.0),
    "se": ["a", "b", "a"],
    "tu": ["1e3", 2],
    "null": None,
    "di": {"k": "0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D"},
    "unknown": object(),
}


def one_field(code, container=0, flags=0, **kw):
    return lambda: fields(("v", code, container, flags, kw))


def wide_plan(last, n=20):
    """n fields (more than a result keeps inline by default), of kinds in turn, some absent and
    defaulted; a last INT field with the `last` constraints."""
    kinds = [
        (TC.INT, 0, 0, {}),
        (TC.NESTED, 0, 0, dict(nested_plan=fields(("x", TC.INT, 0, 0, {})))),
        (TC.STR, 1, 4, dict(default_value=["d"])),
        (TC.FLOAT, 0, 2, {}),
    ]
    specs = [(f"w{i}", *kinds[i % 4]) for i in range(n)]
    if last is not None:
        specs.append(("last", TC.INT, 0, 0, last))
    return fields(*specs)


WIDE_PAYLOAD = {
    **{f"w{i}": "1" for i in range(0, 20, 4)},
    **{f"w{i}": {"x": "2", "y": [3]} for i in range(1, 20, 8)},
    **{f"w{i}": ["a", "b"] for i in range(2, 20, 8)},
    "w3": 1.5,
    "last": 5,
}


def as_is_plan(last=None, twice=False):
    """A field of each code whose conversion gives a value back as it is, with checks; with
    `twice`, a name read by a second field; and a last INT field with the `last` constraints."""
    specs = [
        ("s", TC.STR, 0, 0, dict(max_length=10)),
        ("i", TC.INT, 0, 0, dict(min_value=fresh_int(-(10**12)), max_value=fresh_int(10**12))),
        ("f", TC.FLOAT, 0, 0, dict(min_value=0.0)),
        ("b", TC.BOOL, 0, 0, {}),
        ("d", TC.DATE, 0, 0, {}),
        ("dt", TC.DATETIME, 0, 0, {}),
        ("t", TC.TIME, 0, 0, {}),
        ("u", TC.UUID, 0, 0, {}),
        ("by", TC.BYTES, 0, 0, dict(max_length=4)),
        ("w", TC.DURATION, 0, 0, {}),
    ]
    if twice:
        specs.append(("s", TC.STR, 0, 0, dict(min_length=1)))
    if last is not None:
        specs.append(("last", TC.INT, 0, 0, last))
    return fields(*specs)


AS_IS_PAYLOAD = {
    "s": fresh("abc"),
    "i": fresh_int(10**9),
    "f": float(fresh("1.5")),
    "b": True,
    "d": datetime.date(2024, 2, 29),
    "dt": datetime.datetime(2024, 2, 29, 10, 11, 12),
    "t": datetime.time(10, 11),
    "u": uuid.UUID(int=fresh_int(10**20)),
    "by": fresh("ab").encode(),
    "w": datetime.timedelta(seconds=90),
    "last": fresh_int(10**10),
}


FIELD_EXECUTE = [
    ("every-code", every_code_plan, EVERY_CODE_PAYLOAD, SUCCESS),
    ("empty-plan", lambda: de.FieldPlan(), {"a": 1}, SUCCESS),
    ("not-a-dict", one_field(TC.INT), [("v", 1)], None),
    ("dict-subclass", one_field(TC.INT), collections.OrderedDict(v=1), None),
    ("required-missing", one_field(TC.INT, flags=1), {}, None),
    ("none-not-allowed", one_field(TC.INT), {"v": None}, None),
    ("int-bad-text", one_field(TC.INT), {"v": "x"}, None),
    ("float-inf", one_field(TC.FLOAT), {"v": "inf"}, None),
    ("date-invalid", one_field(TC.DATE), {"v": "2024-02-30"}, None),
    ("decimal-nan-text", one_field(TC.DECIMAL), {"v": "NaN"}, None),
    ("decimal-places", one_field(TC.DECIMAL, decimal_places=1), {"v": "1.25"}, None),
    ("uuid-not-canonical", one_field(TC.UUID), {"v": "{0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"}, None),
    ("uuid-surrogate", one_field(TC.UUID), {"v": "\ud800" * 36}, None),
    ("duration-overflow", one_field(TC.DURATION), {"v": 10**20}, None),
    ("enum-unhashable", one_field(TC.ENUM, **LEVELS), {"v": []}, None),
    ("choice-miss", one_field(TC.CHOICE, choices={"a"}), {"v": "b"}, None),
    ("enum-by-text", one_field(TC.ENUM, **LEVELS), {"v": "HIGH"}, SUCCESS),
    ("enum-by-text-miss", one_field(TC.ENUM, **LEVELS), {"v": "MEDIUM"}, None),
    ("choice-by-text", one_field(TC.CHOICE, choices=frozenset({"a"})), {"v": "a"}, SUCCESS),
    ("choice-by-text-miss", one_field(TC.CHOICE, choices=frozenset({"a"})), {"v": "b"}, None),
    ("pattern-miss", one_field(TC.STR, pattern=__import__("re").compile(r"\d")), {"v": "a"}, None),
    ("pattern-raises", one_field(TC.STR, pattern=Truthless()), {"v": "a"}, None),
    ("multiple-of-zero", one_field(TC.INT, multiple_of=0), {"v": 4}, None),
    ("set-unhashable", one_field(TC.PASSTHROUGH, 2), {"v": [[1]]}, None),
    ("list-item-declines", one_field(TC.INT, 1), {"v": [1, 2, "x"]}, None),
    ("min-value-miss", one_field(TC.INT, min_value=1), {"v": 0}, None),
    ("max-items-miss", one_field(TC.INT, 1, max_items=2), {"v": [1, 2, 3]}, None),
    ("decimal-digits-miss", one_field(TC.DECIMAL, max_digits=2), {"v": "1.25"}, None),
    (
        "list-item-raises",
        lambda: fields(
            (
                "v",
                TC.NESTED,
                1,
                0,
                dict(nested_plan=fields(("x", TC.INT, 0, 0, dict(max_value="z")))),
            )
        ),
        {"v": [{}, {"x": 1}, {"x": 2}]},
        TypeError,
    ),
    ("too-many-keys", one_field(TC.INT, 4, max_keys=1), {"v": {"a": 1, "b": 2}}, None),
    (
        "nested-declines",
        lambda: fields(("v", TC.NESTED, 1, 0, dict(nested_plan=fields(("x", TC.INT, 0, 1, {}))))),
        {"v": [{"x": 1}, {}]},
        None,
    ),
    ("json-code", one_field(TC.JSON), {"v": "[]"}, None),
    ("bound-type-error", one_field(TC.INT, min_value="a"), {"v": 1}, TypeError),
    (
        "decimal-nan-bound",
        one_field(TC.DECIMAL, max_value=1),
        {"v": decimal.Decimal("NaN")},
        decimal.InvalidOperation,
    ),
    ("unhashable-name", lambda: fields(([1], TC.INT, 0, 0, {})), {"v": 1}, TypeError),
    (
        "instance-check-raises",
        one_field(TC.ENUM, enum_cls=Unjudgeable, enum_by_value={}, enum_by_name={}),
        {"v": 1},
        LookupError,
    ),
    (
        "nested-error",
        lambda: fields(
            (
                "v",
                TC.NESTED,
                0,
                0,
                dict(nested_plan=fields(("x", TC.INT, 0, 0, dict(max_value="z")))),
            )
        ),
        {"v": {"x": 1}},
        TypeError,
    ),
    ("payload-none", one_field(TC.INT), None, TypeError),
    # Values gathered for the result, then a late field declines or raises.
    ("wide", lambda: wide_plan(None), WIDE_PAYLOAD, SUCCESS),
    ("wide-declines-late", lambda: wide_plan(dict(max_value=0)), WIDE_PAYLOAD, None),
    ("wide-raises-late", lambda: wide_plan(dict(max_value="z")), WIDE_PAYLOAD, TypeError),
    ("narrow-declines-late", lambda: wide_plan(dict(max_value=0), 6), WIDE_PAYLOAD, None),
    # Values that go into the result as they are, with the walk's reference to each.
    ("as-is", as_is_plan, AS_IS_PAYLOAD, SUCCESS),
    ("as-is-read-twice", lambda: as_is_plan(twice=True), AS_IS_PAYLOAD, SUCCESS),
    ("as-is-declines-late", lambda: as_is_plan(dict(max_value=0)), AS_IS_PAYLOAD, None),
    ("as-is-raises-late", lambda: as_is_plan(dict(max_value="z"), True), AS_IS_PAYLOAD, TypeError),
    ("as-is-check-declines", one_field(TC.STR, max_length=1), {"v": fresh("abc")}, None),
    ("as-is-check-raises", one_field(TC.FLOAT, min_value="a"), {"v": float(fresh("2"))}, TypeError),
    ("as-is-items", one_field(TC.STR, 1), {"v": [fresh("a"), fresh("b")]}, SUCCESS),
    ("as-is-items-then-blank", one_field(TC.STR, 3), {"v": (fresh("a"), "")}, None),
    ("as-is-members", one_field(TC.INT, 4), {"v": {"a": fresh_int(10**9)}}, SUCCESS),
    ("as-is-any-items", one_field(TC.PASSTHROUGH, 2), {"v": [fresh("a"), 1.5]}, SUCCESS),
    # A DICT field's members gathered for its dict, then one declines or raises.
    ("dict-wide", one_field(TC.INT, 4), {"v": {f"k{i}": str(i) for i in range(20)}}, SUCCESS),
    (
        "dict-wide-declines-late",
        one_field(TC.INT, 4),
        {"v": {**{f"k{i}": str(i) for i in range(19)}, "last": "x"}},
        None,
    ),
    (
        "dict-wide-raises-late",
        lambda: fields(
            (
                "v",
                TC.NESTED,
                4,
                0,
                dict(nested_plan=fields(("x", TC.INT, 0, 0, dict(max_value="z")))),
            )
        ),
        {"v": {**{f"k{i}": {} for i in range(19)}, "last": {"x": 1}}},
        TypeError,
    ),
]


@pytest.mark.parametrize(
    "make_plan, payload, outcome",
    [c[1:] for c in FIELD_EXECUTE],
    ids=[c[0] for c in FIELD_EXECUTE],
)
def test_field_plan_execute_keeps_nothing(make_plan, payload, outcome):
    plan = make_plan()
    run = run_expecting(lambda: plan.execute(payload), outcome)
    run()
    before = refcounts(reachable(payload))
    assert_no_leak(run, calls=CALLS)
    assert refcounts(reachable(payload)) == before


# explain(): the same plans and inputs as execute() above, in each outcome. Where execute()
# returns a result explain() returns None; where execute() declines, a Decline.


def explained(outcome):
    return {SUCCESS: None, None: SUCCESS}.get(outcome, outcome)


@pytest.mark.parametrize(
    "make_plan, rows, outcome", [c[1:] for c in ROW_EXECUTE], ids=[c[0] for c in ROW_EXECUTE]
)
def test_row_plan_explain_keeps_nothing(make_plan, rows, outcome):
    plan = make_plan()
    run = run_expecting(lambda: plan.explain(rows), explained(outcome))
    run()
    before = refcounts(reachable(rows))
    assert_no_leak(run, calls=CALLS)
    assert refcounts(reachable(rows)) == before


@pytest.mark.parametrize(
    "make_plan, payload, outcome",
    [c[1:] for c in FIELD_EXECUTE],
    ids=[c[0] for c in FIELD_EXECUTE],
)
def test_field_plan_explain_keeps_nothing(make_plan, payload, outcome):
    plan = make_plan()
    run = run_expecting(lambda: plan.explain(payload), explained(outcome))
    run()
    before = refcounts(reachable(payload))
    assert_no_leak(run, calls=CALLS)
    assert refcounts(reachable(payload)) == before


def placeholder_raises_long(value, field_name, owner_model_name):
    raise ValueError("x" * 500 + "\nsecond line")


def deep_field_plan():
    line = fields(("sku", TC.STR, 0, 1, dict(max_length=2)))
    return fields(
        (
            "order",
            TC.NESTED,
            0,
            0,
            dict(nested_plan=fields(("lines", TC.NESTED, 4, 0, dict(nested_plan=line)))),
        )
    )


EXPLAINED = [
    (
        "exception-text",
        lambda: one_col(TC.INT, FK, related=placeholder_raises_long).explain,
        [{"v": 1}],
    ),
    ("long-value", lambda: one_col(TC.DATE).explain, [{"v": "\u00e9\ud800" * 100}]),
    ("odd-key", lambda: row_plan(columns=[(("k", []), "v", 1, 0)]).explain, [{}]),
    (
        "deep-path",
        lambda: deep_field_plan().explain,
        {"order": {"lines": {fresh("k"): {"sku": "abc"}}}},
    ),
    ("dict-key-path", lambda: one_field(TC.INT, 4)().explain, {"v": {(1, "k"): 1}}),
    ("exception-with-path", lambda: one_field(TC.INT, 1)().explain, {"v": [1, "\u0663x"]}),
]


@pytest.mark.parametrize("make, arg", [c[1:] for c in EXPLAINED], ids=[c[0] for c in EXPLAINED])
def test_explanations_keep_nothing(make, arg):
    explain = make()
    decline = explain(arg)
    assert decline is not None and decline.message
    before = refcounts(reachable(arg))
    assert_no_leak(lambda: str(explain(arg)), calls=CALLS)
    assert refcounts(reachable(arg)) == before


def test_stats_keep_nothing():
    rows, payload = all_codes_plan(), every_code_plan()
    rows.execute([{}])
    payload.execute({})
    for plan in (rows, payload):
        assert_no_leak(plan.stats, calls=CALLS)
        assert_no_leak(plan.reset_stats, calls=CALLS)


def build_field_plan():
    nested = de.FieldPlan()
    nested.add(fresh("x"), TC.INT, 0, 0, None, fresh_int(0), None, -1, -1)
    plan = de.FieldPlan()
    plan.add(
        fresh("a"),
        TC.STR,
        0,
        4,
        fresh("dflt"),
        None,
        None,
        1,
        10,
        pattern=__import__("re").compile("a"),
    )
    plan.add(
        fresh("b"),
        TC.INT,
        1,
        0,
        None,
        fresh_int(1),
        fresh_int(10**20),
        -1,
        -1,
        multiple_of=fresh_int(3),
        min_items=0,
        max_items=5,
    )
    plan.add(fresh("c"), TC.CHOICE, 0, 0, None, None, None, -1, -1, choices={"a", "b"})
    plan.add(
        fresh("d"),
        TC.ENUM,
        0,
        0,
        None,
        None,
        None,
        -1,
        -1,
        enum_cls=TC.__class__,
        enum_by_value={1: "one"},
        enum_by_name={"one": "one"},
    )
    plan.add(fresh("e"), TC.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=nested)
    plan.add(
        fresh("f"),
        TC.DECIMAL,
        0,
        0,
        decimal.Decimal("1"),
        decimal.Decimal("0"),
        None,
        -1,
        -1,
        max_digits=5,
        decimal_places=2,
        max_keys=3,
    )
    return plan


def build_row_plan():
    plan = de.RowPlan()
    plan.set_model(Model, placeholder, fresh("Book"))
    for i in range(6):
        plan.add(fresh(f"k{i}"), fresh(f"a{i}"), i, i & 1)
    plan.set_model(Model, placeholder, fresh("Other"))
    return plan


@pytest.fixture
def kept():
    """Plans that every call of a building step uses again: (a FieldPlan, a RowPlan)."""
    return de.FieldPlan(), de.RowPlan()


def fp_add(**kw):
    return lambda fp, rp: add(fp, **{"name": "n", "code": 1, **kw})


BUILDING = [
    ("field-plan-create-drop", lambda fp, rp: de.FieldPlan(), SUCCESS),
    ("field-plan-build-drop", lambda fp, rp: len(build_field_plan()), SUCCESS),
    ("field-add-nested-not-a-plan", fp_add(nested_plan=42), RuntimeError),
    ("field-add-name-none", fp_add(name=None), TypeError),
    ("field-add-code-float", fp_add(code=2.0), TypeError),
    ("field-add-length-too-big", fp_add(min_length=2**63), TypeError),
    ("field-add-unknown-keyword", fp_add(nope=1), TypeError),
    ("field-add-misspelt-keyword", fp_add(max_item=5), TypeError),
    (
        "field-add-missing-argument",
        lambda fp, rp: fp.add("n", 1, 0, 0, None, None, None, -1),
        TypeError,
    ),
    ("row-add-code-none", lambda fp, rp: rp.add("k", "a", None, 0), TypeError),
    ("row-plan-create-drop", lambda fp, rp: de.RowPlan(), SUCCESS),
    ("row-plan-build-drop", lambda fp, rp: len(build_row_plan()), SUCCESS),
    ("row-set-model-rebind", lambda fp, rp: rp.set_model(Model, placeholder, fresh("M")), None),
    (
        "row-set-model-lookup-raises",
        lambda fp, rp: rp.set_model(GetattrRaises(), placeholder, "M"),
        KeyError,
    ),
    ("row-set-model-none", lambda fp, rp: rp.set_model(Model, None, "M"), TypeError),
    ("row-add-code-float", lambda fp, rp: rp.add("k", "a", 1.5, 0), TypeError),
    ("row-add-key-none", lambda fp, rp: rp.add(None, "a", 1, 0), TypeError),
]


@pytest.mark.parametrize("step, outcome", [c[1:] for c in BUILDING], ids=[c[0] for c in BUILDING])
def test_plan_building_and_destruction_keep_nothing(step, outcome, kept):
    run = run_expecting(lambda: step(*kept), outcome)
    run()
    assert_no_leak(run, calls=CALLS)
    assert [len(plan) for plan in kept] == [0, 0]


def test_row_plan_returns_every_reference_it_took():
    model = type("Book", (), {})
    related = lambda value, field_name, owner_model_name: [value, field_name]  # noqa: E731
    name, key, attr, key2, attr2 = (fresh(s) for s in ("Book", "author_id", "author", "ts", "ts"))
    value, blank = fresh_int(10**6), fresh("   ")
    row = {key: value, key2: blank}
    rows = [row, row]
    objs = [model, related, name, key, attr, key2, attr2, value, blank, row, rows]
    # The class's shared instance-key table keeps each attribute name it has seen: let it see
    # them before counting.
    warm = de.RowPlan()
    warm.set_model(model, related, name)
    warm.add(key, attr, TC.INT, 0)
    warm.add(key2, attr2, TC.DATE, 0)
    warm.execute(rows)
    del warm
    start = refcounts(objs)

    plan = de.RowPlan()
    plan.set_model(model, related, name)
    plan.set_model(model, related, name)  # rebinding the same objects keeps one reference each
    plan.add(key, attr, TC.INT, FK)
    plan.add(key2, attr2, TC.DATE, 0)
    built = refcounts(objs)
    assert [b - s for b, s in zip(built, start)] == [1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0]

    for _ in range(1000):
        out = plan.execute(rows)
        assert out[0].author == [value, attr] and out[0].ts is None
        assert out[0]._original_values["author"] is out[0].author
        del out
        assert plan.execute([row, {}]) is None
        assert plan.execute(rows[:1] + [1]) is None
    assert refcounts(objs) == built

    del plan
    assert refcounts(objs) == start


def test_row_plan_failures_return_every_reference():
    class Picky:
        def __new__(cls):
            raise LookupError

    name, key, attr, value = fresh("Picky"), fresh("k"), fresh("a"), fresh_int(10**7)
    row = {key: value}
    rows = [row]
    objs = [Picky, name, key, attr, value, row, rows]
    start = refcounts(objs)
    plan = de.RowPlan()
    plan.set_model(Picky, placeholder, name)
    plan.add(key, attr, TC.INT, FK)
    built = refcounts(objs)
    for _ in range(1000):
        with pytest.raises(LookupError):
            plan.execute(rows)
    assert refcounts(objs) == built
    del plan
    assert refcounts(objs) == start


def test_field_plan_returns_every_reference_it_took():
    import re

    objs = dict(
        name=fresh("name"),
        default=fresh("default"),
        lo=fresh_int(10**9),
        hi=fresh_int(10**10),
        mult=fresh_int(10**3),
        choices={fresh("a")},
        enum_cls=type("E", (), {}),
        by_value={1: 1},
        by_name={fresh("x"): 1},
        pattern=re.compile(fresh("p+")),
    )
    nested = de.FieldPlan()
    objs["nested"] = nested
    values = list(objs.values())
    start = refcounts(values)
    plan = de.FieldPlan()
    for code in (TC.INT, TC.CHOICE, TC.NESTED):
        plan.add(
            objs["name"],
            code,
            0,
            0,
            objs["default"],
            objs["lo"],
            objs["hi"],
            -1,
            -1,
            multiple_of=objs["mult"],
            choices=objs["choices"],
            enum_cls=objs["enum_cls"],
            enum_by_value=objs["by_value"],
            enum_by_name=objs["by_name"],
            pattern=objs["pattern"],
            nested_plan=nested,
        )
    assert [b - s for b, s in zip(refcounts(values), start)] == [3] * len(values)
    with pytest.raises(RuntimeError):
        plan.add(objs["name"], 1, 0, 0, objs["default"], None, None, -1, -1, nested_plan=42)
    assert [b - s for b, s in zip(refcounts(values), start)] == [3] * len(values)
    del plan
    assert refcounts(values) == start


def test_nested_plan_dies_with_the_last_plan_that_names_it():
    import weakref

    class Default:
        pass

    default = Default()
    alive = weakref.ref(default)
    inner = de.FieldPlan()
    inner.add("x", TC.INT, 0, 4, default, None, None, -1, -1)
    outer = de.FieldPlan()
    outer.add("n", TC.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=inner)
    del inner, default
    gc.collect()
    assert alive() is not None
    del outer
    gc.collect()
    assert alive() is None
