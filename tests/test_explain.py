"""explain(): for every reason a plan declines, the input that causes it and what explain says;
and explain runs exactly what execute runs (same results, exceptions, calls and their order)."""

import collections
import decimal
import enum
import fractions
import gc
import re
import sqlite3
import sys
import weakref

import model
import pytest
from velmora import _dataengine as de

T, K, F, R = de.TypeCode, de.ContainerKind, de.FieldFlags, de.DeclineReason
FK = de.ColumnFlags.FK_WRAP
REASONS = {name: value for name, value in vars(R).items() if not name.startswith("_")}
ATTRIBUTES = (
    "code",
    "reason",
    "row",
    "column",
    "attr",
    "path",
    "field",
    "value_type",
    "exception",
    "message",
)


# --- builders ------------------------------------------------------------------------------------


class Model:
    pass


def placeholder(value, field_name, owner_model_name):
    return ("ref", value, field_name)


def legacy_placeholder(value):  # written before the keyword arguments existed
    return value


def rows_plan(*columns, model=Model, related=placeholder):
    plan = de.RowPlan()
    plan.set_model(model, related, "Book")
    for column in columns:
        plan.add(*column)
    return plan


def field(name, code, container=K.NONE, flags=F.REQUIRED, **constraints):
    args = dict(
        name=name,
        code=code,
        container=container,
        flags=flags,
        default_value=None,
        min_value=None,
        max_value=None,
        min_length=-1,
        max_length=-1,
    )
    args.update(constraints)
    return args


def fields_plan(*specs):
    """A FieldPlan; a nested plan may be given as a function that builds it."""
    plan = de.FieldPlan()
    for spec in specs:
        nested = spec.get("nested_plan")
        plan.add(**dict(spec, nested_plan=nested() if callable(nested) else nested))
    return plan


def sqlite_rows(sql):
    con = sqlite3.connect(":memory:")
    con.row_factory = sqlite3.Row
    return con.execute(sql).fetchall()


def sqlite_cursor(sql):
    con = sqlite3.connect(":memory:")
    return con.execute(sql)


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


class Unprintable:
    def __str__(self):
        raise LookupError("no text")


class Text(str):
    pass


class Genre(enum.Enum):
    FICTION = "fiction"
    POETRY = "poetry"


GENRE = dict(
    enum_cls=Genre,
    enum_by_value={m.value: m for m in Genre},
    enum_by_name={m.name: m for m in Genre},
)


class ReadOnlyOriginal:
    @property
    def _original_values(self):
        return {}


class NewReturnsClass:
    def __new__(cls):
        return Model


def shrinking_batch():
    """A batch whose placeholder empties it while the first row is hydrated."""
    rows = [{"author_id": 1}, {"author_id": 2}]

    def related(value, field_name, owner_model_name):
        rows.clear()
        return value

    return rows_plan(("author_id", "author", T.INT, FK), related=related), rows


class Shrinker:
    """A pattern whose search empties a list of the payload: Python code run mid-validation."""

    def __init__(self, victim):
        self.victim = victim

    def search(self, text):
        self.victim.clear()
        return text


def shrinking_payload():
    lines = [{"sku": "a"}, {"sku": "b"}]
    line = fields_plan(field("sku", T.STR, pattern=Shrinker(lines)))
    return fields_plan(field("lines", T.NESTED, K.LIST, nested_plan=line)), {"lines": lines}


def deep_plan():
    line = fields_plan(field("sku", T.STR, pattern=re.compile(r"^[A-Z]{3}-\d+$")))
    order = fields_plan(field("lines", T.NESTED, K.LIST, nested_plan=line))
    return fields_plan(field("order", T.NESTED, nested_plan=order))


# Plans are built when a case runs, never at import: a plan that the module keeps alive until
# the interpreter exits is reported by the binding library as leaked.
def author():
    return fields_plan(field("born", T.DATE))


# --- the table -----------------------------------------------------------------------------------

# Each case: the reason, a function returning a fresh (plan, input), and what explain says. An
# expected text may be a compiled pattern, matched whole, where the interpreter words it.


def row_case(id, reason, make, row, column, attr, value_type, message, exception=None):
    expected = dict(
        code=REASONS[reason],
        reason=reason,
        row=row,
        column=column,
        attr=attr,
        path=None,
        field=None,
        value_type=value_type,
        exception=exception,
        message=message,
    )
    return pytest.param(make, expected, id=f"rows-{id}")


def field_case(id, reason, make, path, name, value_type, message, exception=None):
    expected = dict(
        code=REASONS[reason],
        reason=reason,
        row=None,
        column=None,
        attr=None,
        path=path,
        field=name,
        value_type=value_type,
        exception=exception,
        message=message,
    )
    return pytest.param(make, expected, id=f"fields-{id}")


def one(code, value, container=K.NONE, flags=F.REQUIRED, name="v", **constraints):
    """A one-field plan and a payload giving it `value`."""
    return lambda: (fields_plan(field(name, code, container, flags, **constraints)), {name: value})


def col(code, value, key="v", attr="v", flags=0, **binding):
    """A one-column plan and a one-row batch giving it `value`."""
    return lambda: (rows_plan((key, attr, code, flags), **binding), [{key: value}])


PRICES = [{"id": i, "price": "12.50"} for i in range(17)] + [{"id": 17, "price": "١٢٫٥٠"}]
UNHASHABLE = "TypeError: unhashable type: 'list'"

ROW_CASES = [
    row_case(
        "tuple",
        "NOT_A_LIST",
        lambda: (rows_plan(("id", "id", T.INT, 0)), ({"id": 1},)),
        None,
        None,
        None,
        "tuple",
        "rows: not a list (a tuple)",
    ),
    row_case(
        "one-row-dict",
        "NOT_A_LIST",
        lambda: (rows_plan(("id", "id", T.INT, 0)), {"id": 1}),
        None,
        None,
        None,
        "dict",
        "rows: not a list (a dict)",
    ),
    row_case(
        "sqlite3-cursor",
        "NOT_A_LIST",
        lambda: (rows_plan(("id", "id", T.INT, 0)), sqlite_cursor("select 1 as id")),
        None,
        None,
        None,
        "sqlite3.Cursor",
        "rows: not a list (a sqlite3.Cursor)",
    ),
    row_case(
        "sqlite3-row",
        "NOT_A_DICT",
        lambda: (rows_plan(("id", "id", T.INT, 0)), sqlite_rows("select 1 as id")),
        0,
        None,
        None,
        "sqlite3.Row",
        "row 0: not a dict (a sqlite3.Row)",
    ),
    row_case(
        "second-row-a-tuple",
        "NOT_A_DICT",
        lambda: (rows_plan(("id", "id", T.INT, 0)), [{"id": 1}, ("id", 2)]),
        1,
        None,
        None,
        "tuple",
        "row 1: not a dict (a tuple)",
    ),
    row_case(
        "missing-key",
        "MISSING_KEY",
        lambda: (
            rows_plan(("id", "id", T.INT, 0), ("name", "title", T.STR, 0)),
            [{"id": 1, "name": "Atlas"}, {"id": 2}],
        ),
        1,
        "name",
        "title",
        None,
        "row 1, column 'name' (STR): missing key",
    ),
    row_case(
        "unhashable-key",
        "MISSING_KEY",
        lambda: (rows_plan((("k", []), "v", T.INT, 0)), [{"k": 1}]),
        0,
        ("k", []),
        "v",
        None,
        f"row 0, column ('k', []) (INT): missing key; {UNHASHABLE}",
        UNHASHABLE,
    ),
    row_case(
        "arabic-indic-price",
        "NOT_ASCII",
        lambda: (
            rows_plan(("id", "id", T.INT, 0), ("price", "price", T.DECIMAL, 0)),
            [dict(r) for r in PRICES],
        ),
        17,
        "price",
        "price",
        "str",
        "row 17, column 'price' (DECIMAL): text is not pure ASCII ('١٢٫٥٠')",
    ),
    row_case(
        "non-ascii-blank",
        "NOT_ASCII",
        col(T.DATETIME, "\xa0", "published_at", "published"),
        0,
        "published_at",
        "published",
        "str",
        "row 0, column 'published_at' (DATETIME): text is not pure ASCII ('\\xa0')",
    ),
    row_case(
        "impossible-date",
        "PARSER_REJECTED",
        col(T.DATE, "2024-02-30", "born", "born"),
        0,
        "born",
        "born",
        "str",
        "row 0, column 'born' (DATE): parser rejected the text ('2024-02-30'); "
        "ValueError: day is out of range for month",
        "ValueError: day is out of range for month",
    ),
    row_case(
        "decimal-comma",
        "PARSER_REJECTED",
        col(T.DECIMAL, "12,50", "price", "price"),
        0,
        "price",
        "price",
        "str",
        "row 0, column 'price' (DECIMAL): parser rejected the text ('12,50'); "
        "InvalidOperation: [<class 'decimal.ConversionSyntax'>]",
        "InvalidOperation: [<class 'decimal.ConversionSyntax'>]",
    ),
    row_case(
        "not-a-uuid",
        "PARSER_REJECTED",
        col(T.UUID, "not-a-uuid", "ref", "ref"),
        0,
        "ref",
        "ref",
        "str",
        "row 0, column 'ref' (UUID): parser rejected the text ('not-a-uuid'); "
        "ValueError: badly formed hexadecimal UUID string",
        "ValueError: badly formed hexadecimal UUID string",
    ),
    row_case(
        "bool-raises",
        "CONVERSION_RAISED",
        col(T.BOOL, Truthless()),
        0,
        "v",
        "v",
        "Truthless",
        "row 0, column 'v' (BOOL): conversion raised (a Truthless); "
        "ZeroDivisionError: no truth value",
        "ZeroDivisionError: no truth value",
    ),
    row_case(
        "decimal-of-unprintable",
        "CONVERSION_RAISED",
        col(T.DECIMAL, Unprintable()),
        0,
        "v",
        "v",
        "Unprintable",
        "row 0, column 'v' (DECIMAL): conversion raised (an Unprintable); LookupError: no text",
        "LookupError: no text",
    ),
    row_case(
        "uuid-from-int",
        "TYPE_NOT_HANDLED",
        col(T.UUID, 5, "ref", "ref"),
        0,
        "ref",
        "ref",
        "int",
        "row 0, column 'ref' (UUID): type not handled (5)",
    ),
    row_case(
        "passthrough",
        "CODE_NOT_HANDLED",
        col(T.PASSTHROUGH, 1),
        0,
        "v",
        "v",
        "int",
        "row 0, column 'v' (PASSTHROUGH): type code not handled (1)",
    ),
    row_case(
        "duration",
        "CODE_NOT_HANDLED",
        col(T.DURATION, 90),
        0,
        "v",
        "v",
        "int",
        "row 0, column 'v' (DURATION): type code not handled (90)",
    ),
    row_case(
        "unnamed-code",
        "CODE_NOT_HANDLED",
        col(12, "x"),
        0,
        "v",
        "v",
        "str",
        "row 0, column 'v' (12): type code not handled ('x')",
    ),
    row_case(
        "placeholder-without-kwargs",
        "PLACEHOLDER_RAISED",
        col(T.INT, 3, "author_id", "author", FK, related=legacy_placeholder),
        0,
        "author_id",
        "author",
        "int",
        "row 0, column 'author_id' (INT): placeholder raised (3); TypeError: "
        "legacy_placeholder() got an unexpected keyword argument 'field_name'",
        "TypeError: legacy_placeholder() got an unexpected keyword argument 'field_name'",
    ),
    row_case(
        "placeholder-not-callable",
        "PLACEHOLDER_RAISED",
        col(T.INT, 3, "author_id", "author", FK, related=42),
        0,
        "author_id",
        "author",
        "int",
        "row 0, column 'author_id' (INT): placeholder raised (3); "
        "TypeError: 'int' object is not callable",
        "TypeError: 'int' object is not callable",
    ),
    row_case(
        "unhashable-attr",
        "STORE_REFUSED",
        col(T.INT, 1, "v", []),
        0,
        "v",
        [],
        None,
        f"row 0, column 'v' (INT): store refused; {UNHASHABLE}",
        UNHASHABLE,
    ),
    row_case(
        "read-only-original-values",
        "ORIGINAL_VALUES_REFUSED",
        col(T.INT, 1, model=ReadOnlyOriginal),
        0,
        None,
        None,
        None,
        re.compile(r"row 0: _original_values refused; AttributeError: .*_original_values.*"),
        re.compile(r"AttributeError: .*_original_values.*"),
    ),
    row_case(
        "new-returns-a-class",
        "MODEL_NOT_HANDLED",
        col(T.INT, 1, model=NewReturnsClass),
        0,
        None,
        None,
        None,
        "row 0: model not handled",
    ),
    row_case(
        "rows-emptied-by-a-callback",
        "CONTAINER_CHANGED",
        shrinking_batch,
        0,
        None,
        None,
        None,
        "row 0: container changed during the call",
    ),
]

FIELD_CASES = [
    field_case(
        "list",
        "NOT_A_DICT",
        lambda: (fields_plan(field("n", T.INT)), [("n", 1)]),
        None,
        None,
        "list",
        "payload: not a dict (a list)",
    ),
    field_case(
        "sqlite3-row",
        "NOT_A_DICT",
        lambda: (fields_plan(field("n", T.INT)), sqlite_rows("select 1 as n")[0]),
        None,
        None,
        "sqlite3.Row",
        "payload: not a dict (a sqlite3.Row)",
    ),
    field_case(
        "ordered-dict",
        "NOT_A_DICT",
        lambda: (fields_plan(field("n", T.INT)), collections.OrderedDict(n=1)),
        None,
        None,
        "collections.OrderedDict",
        "payload: not a dict (a collections.OrderedDict)",
    ),
    field_case(
        "nested-gets-text",
        "NOT_A_DICT",
        one(T.NESTED, "Ada", name="author", nested_plan=author),
        "author",
        "author",
        "str",
        "field 'author' (NESTED): not a dict ('Ada')",
    ),
    field_case(
        "dict-field-gets-list",
        "NOT_A_DICT",
        one(T.INT, [1], K.DICT, name="meta"),
        "meta",
        "meta",
        "list",
        "field 'meta' (INT): not a dict (a list)",
    ),
    field_case(
        "list-field-gets-set",
        "NOT_A_LIST",
        one(T.STR, {"a"}, K.LIST, name="tags"),
        "tags",
        "tags",
        "set",
        "field 'tags' (STR): not a list (a set)",
    ),
    field_case(
        "list-field-gets-text",
        "NOT_A_LIST",
        one(T.STR, "a,b", K.LIST, name="tags"),
        "tags",
        "tags",
        "str",
        "field 'tags' (STR): not a list ('a,b')",
    ),
    field_case(
        "required",
        "MISSING_KEY",
        lambda: (fields_plan(field("name", T.STR)), {"nmae": "Ada"}),
        "name",
        "name",
        None,
        "field 'name' (STR): missing key",
    ),
    field_case(
        "nested-required",
        "MISSING_KEY",
        one(T.NESTED, {}, name="author", nested_plan=author),
        "author.born",
        "born",
        None,
        "field 'author.born' (DATE): missing key",
    ),
    field_case(
        "none",
        "NULL_NOT_ALLOWED",
        one(T.STR, None, name="name"),
        "name",
        "name",
        "NoneType",
        "field 'name' (STR): None is not allowed (None)",
    ),
    field_case(
        "bool-for-int",
        "TYPE_NOT_HANDLED",
        one(T.INT, True),
        "v",
        "v",
        "bool",
        "field 'v' (INT): type not handled (True)",
    ),
    field_case(
        "float-for-decimal",
        "TYPE_NOT_HANDLED",
        one(T.DECIMAL, 12.555, name="price"),
        "price",
        "price",
        "float",
        "field 'price' (DECIMAL): type not handled (12.555); a DECIMAL field takes text or an int",
    ),
    field_case(
        "bool-for-decimal",
        "TYPE_NOT_HANDLED",
        one(T.DECIMAL, True, name="price"),
        "price",
        "price",
        "bool",
        "field 'price' (DECIMAL): type not handled (True); a DECIMAL field takes text or an int",
    ),
    # The key is at fault here, not the item's type: no word on what the items take.
    field_case(
        "decimal-dict-key-not-str",
        "TYPE_NOT_HANDLED",
        one(T.DECIMAL, {1: "2"}, K.DICT, name="prices"),
        "prices[1]",
        "prices",
        "int",
        "field 'prices[1]' (DECIMAL): type not handled (1)",
    ),
    field_case(
        "str-subclass",
        "TYPE_NOT_HANDLED",
        one(T.STR, Text("x")),
        "v",
        "v",
        "Text",
        "field 'v' (STR): type not handled (a Text)",
    ),
    field_case(
        "dict-key-not-str",
        "TYPE_NOT_HANDLED",
        one(T.INT, {1: 2}, K.DICT, name="meta"),
        "meta[1]",
        "meta",
        "int",
        "field 'meta[1]' (INT): type not handled (1)",
    ),
    field_case(
        "trimmed-not-ascii",
        "NOT_ASCII",
        one(T.STR, "café", flags=F.TRIM),
        "v",
        "v",
        "str",
        "field 'v' (STR): text is not pure ASCII ('café')",
    ),
    field_case(
        "int-text",
        "PARSER_REJECTED",
        one(T.INT, "12a"),
        "v",
        "v",
        "str",
        "field 'v' (INT): parser rejected the text ('12a'); "
        "ValueError: invalid literal for int() with base 10: '12a'",
        "ValueError: invalid literal for int() with base 10: '12a'",
    ),
    field_case(
        "arabic-indic-price",
        "PARSER_REJECTED",
        one(T.DECIMAL, "١٢٫٥٠", name="price"),
        "price",
        "price",
        "str",
        "field 'price' (DECIMAL): parser rejected the text ('١٢٫٥٠'); "
        "InvalidOperation: [<class 'decimal.ConversionSyntax'>]",
        "InvalidOperation: [<class 'decimal.ConversionSyntax'>]",
    ),
    field_case(
        "dict-item",
        "PARSER_REJECTED",
        one(T.INT, {"k": "v"}, K.DICT, name="meta"),
        "meta['k']",
        "meta",
        "str",
        "field 'meta['k']' (INT): parser rejected the text ('v'); "
        "ValueError: invalid literal for int() with base 10: 'v'",
        "ValueError: invalid literal for int() with base 10: 'v'",
    ),
    field_case(
        "nested-date",
        "PARSER_REJECTED",
        one(T.NESTED, {"born": "1815-12-32"}, name="author", nested_plan=author),
        "author.born",
        "born",
        "str",
        "field 'author.born' (DATE): parser rejected the text ('1815-12-32'); "
        "ValueError: day is out of range for month",
        "ValueError: day is out of range for month",
    ),
    field_case(
        "duration-overflow",
        "CONVERSION_RAISED",
        one(T.DURATION, 10**20),
        "v",
        "v",
        "int",
        re.compile(
            r"field 'v' \(DURATION\): conversion raised \(100000000000000000000\); "
            r"OverflowError: .+"
        ),
        re.compile(r"OverflowError: .+"),
    ),
    field_case(
        "float-of-huge-int",
        "CONVERSION_RAISED",
        one(T.FLOAT, 10**400),
        "v",
        "v",
        "int",
        re.compile(
            r"field 'v' \(FLOAT\): conversion raised \(1000000000\d+\.\.\.\); "
            r"OverflowError: int too large to convert to float"
        ),
        "OverflowError: int too large to convert to float",
    ),
    field_case(
        "float-inf",
        "NOT_FINITE",
        one(T.FLOAT, "inf"),
        "v",
        "v",
        "str",
        "field 'v' (FLOAT): value is not finite ('inf')",
    ),
    field_case(
        "int-nan",
        "NOT_FINITE",
        one(T.INT, float("nan")),
        "v",
        "v",
        "float",
        "field 'v' (INT): value is not finite (nan)",
    ),
    field_case(
        "decimal-nan",
        "NOT_FINITE",
        one(T.DECIMAL, "NaN"),
        "v",
        "v",
        "str",
        "field 'v' (DECIMAL): value is not finite ('NaN')",
    ),
    field_case(
        "int-fraction",
        "NOT_WHOLE",
        one(T.INT, 2.5),
        "v",
        "v",
        "float",
        "field 'v' (INT): value is not a whole number (2.5)",
    ),
    field_case(
        "untrimmed",
        "UNTRIMMED",
        one(T.STR, " Ada", flags=F.TRIM),
        "v",
        "v",
        "str",
        "field 'v' (STR): text has whitespace at an edge (' Ada')",
    ),
    field_case(
        "blank", "BLANK", one(T.STR, ""), "v", "v", "str", "field 'v' (STR): text is blank ('')"
    ),
    field_case(
        "blank-item",
        "BLANK",
        one(T.STR, ["a", "b", "c", ""], K.LIST, name="tags"),
        "tags[3]",
        "tags",
        "str",
        "field 'tags[3]' (STR): text is blank ('')",
    ),
    field_case(
        "uuid-braces",
        "NOT_CANONICAL",
        one(T.UUID, "{0a1b2c3d"),
        "v",
        "v",
        "str",
        "field 'v' (UUID): text is not a canonical UUID ('{0a1b2c3d')",
    ),
    field_case(
        "uuid-surrogate",
        "NOT_CANONICAL",
        one(T.UUID, "\ud800"),
        "v",
        "v",
        "str",
        re.compile(
            r"field 'v' \(UUID\): text is not a canonical UUID \('\\ud800'\); "
            r"UnicodeEncodeError: .*surrogates not allowed"
        ),
        re.compile(r"UnicodeEncodeError: .*surrogates not allowed"),
    ),
    field_case(
        "enum-value",
        "NOT_A_MEMBER",
        one(T.ENUM, "cooking", **GENRE),
        "v",
        "v",
        "str",
        "field 'v' (ENUM): value is not a member ('cooking')",
    ),
    field_case(
        "enum-unhashable",
        "UNHASHABLE",
        one(T.ENUM, ["fiction"], **GENRE),
        "v",
        "v",
        "list",
        f"field 'v' (ENUM): value is not hashable (a list); {UNHASHABLE}",
        UNHASHABLE,
    ),
    field_case(
        "choice-unhashable",
        "UNHASHABLE",
        one(T.CHOICE, ["fiction"], choices=frozenset({"fiction"})),
        "v",
        "v",
        "list",
        f"field 'v' (CHOICE): value is not hashable (a list); {UNHASHABLE}",
        UNHASHABLE,
    ),
    field_case(
        "set-of-lists",
        "UNHASHABLE",
        one(T.PASSTHROUGH, [[1]], K.SET),
        "v",
        "v",
        "list",
        f"field 'v' (PASSTHROUGH): value is not hashable (a list); {UNHASHABLE}",
        UNHASHABLE,
    ),
    field_case(
        "min-length",
        "MIN_LENGTH",
        one(T.STR, "A", min_length=2),
        "v",
        "v",
        "str",
        "field 'v' (STR): 'A' has length 1, min_length 2",
    ),
    field_case(
        "max-length",
        "MAX_LENGTH",
        one(T.STR, "Atlas", max_length=3),
        "v",
        "v",
        "str",
        "field 'v' (STR): 'Atlas' has length 5, max_length 3",
    ),
    field_case(
        "bytes-max-length",
        "MAX_LENGTH",
        one(T.BYTES, b"\x00" * 4, max_length=3),
        "v",
        "v",
        "bytes",
        "field 'v' (BYTES): b'\\x00\\x00\\x00\\x00' has length 4, max_length 3",
    ),
    field_case(
        "min-value",
        "MIN_VALUE",
        one(T.INT, -1, min_value=0),
        "v",
        "v",
        "int",
        "field 'v' (INT): -1 is below min_value 0",
    ),
    field_case(
        "max-value",
        "MAX_VALUE",
        one(T.FLOAT, "200", max_value=150),
        "v",
        "v",
        "str",
        "field 'v' (FLOAT): '200' is above max_value 150",
    ),
    field_case(
        "multiple-of",
        "MULTIPLE_OF",
        one(T.INT, 7, multiple_of=2),
        "v",
        "v",
        "int",
        "field 'v' (INT): 7 is not a multiple of multiple_of 2",
    ),
    field_case(
        "multiple-of-zero",
        "MULTIPLE_OF",
        one(T.INT, 7, multiple_of=0),
        "v",
        "v",
        "int",
        re.compile(
            r"field 'v' \(INT\): 7 cannot be divided by multiple_of 0; "
            r"ZeroDivisionError: .+"
        ),
        re.compile(r"ZeroDivisionError: .+"),
    ),
    field_case(
        "max-digits",
        "MAX_DIGITS",
        one(T.DECIMAL, "12345.6", max_digits=5),
        "v",
        "v",
        "str",
        "field 'v' (DECIMAL): '12345.6' has 6 digits, max_digits 5",
    ),
    field_case(
        "decimal-places",
        "DECIMAL_PLACES",
        one(T.DECIMAL, decimal.Decimal("1.234"), decimal_places=2),
        "v",
        "v",
        "decimal.Decimal",
        "field 'v' (DECIMAL): a decimal.Decimal has 3 decimal places, decimal_places 2",
    ),
    field_case(
        "pattern",
        "PATTERN",
        one(T.STR, "ABC-x", pattern=re.compile(r"^[A-Z]{3}-\d+$")),
        "v",
        "v",
        "str",
        "field 'v' (STR): 'ABC-x' does not match pattern re.compile('^[A-Z]{3}-\\\\d+$')",
    ),
    field_case(
        "deep-pattern",
        "PATTERN",
        lambda: (
            deep_plan(),
            {"order": {"lines": [{"sku": "ABC-1"}, {"sku": "ABC-2"}, {"sku": "abc"}]}},
        ),
        "order.lines[2].sku",
        "sku",
        "str",
        "field 'order.lines[2].sku' (STR): 'abc' does not match pattern "
        "re.compile('^[A-Z]{3}-\\\\d+$')",
    ),
    field_case(
        "choices",
        "CHOICES",
        one(T.CHOICE, "cooking", name="genre", choices=frozenset({"fiction", "poetry"})),
        "genre",
        "genre",
        "str",
        "field 'genre' (CHOICE): 'cooking' is not in choices frozenset({'fiction', 'poetry'})",
    ),
    field_case(
        "min-items-after-dedup",
        "MIN_ITEMS",
        one(T.STR, ["a", "a"], K.SET, name="tags", min_items=2),
        "tags",
        "tags",
        "list",
        "field 'tags' (STR): 1 item, min_items 2",
    ),
    field_case(
        "max-items",
        "MAX_ITEMS",
        one(T.INT, (1, 2, 3), K.TUPLE, max_items=2),
        "v",
        "v",
        "tuple",
        "field 'v' (INT): 3 items, max_items 2",
    ),
    field_case(
        "max-keys",
        "MAX_KEYS",
        one(T.INT, {"a": 1, "b": 2}, K.DICT, max_keys=1),
        "v",
        "v",
        "dict",
        "field 'v' (INT): 2 keys, max_keys 1",
    ),
    # The value and the limit, whatever the constraint and however the limit was given.
    field_case(
        "min-value-of-one",
        "MIN_VALUE",
        one(T.INT, 0, name="pages", min_value=1),
        "pages",
        "pages",
        "int",
        "field 'pages' (INT): 0 is below min_value 1",
    ),
    field_case(
        "max-items-of-a-list",
        "MAX_ITEMS",
        one(T.INT, [1, 2, 3], K.LIST, name="tags", max_items=2),
        "tags",
        "tags",
        "list",
        "field 'tags' (INT): 3 items, max_items 2",
    ),
    field_case(
        "decimal-bound",
        "MIN_VALUE",
        one(T.DECIMAL, "-0.01", min_value=decimal.Decimal("0")),
        "v",
        "v",
        "str",
        "field 'v' (DECIMAL): '-0.01' is below min_value Decimal('0')",
    ),
    field_case(
        "bound-shown-by-its-type",
        "MAX_VALUE",
        one(T.INT, 5, max_value=fractions.Fraction(9, 2)),
        "v",
        "v",
        "int",
        "field 'v' (INT): 5 is above max_value a Fraction",
    ),
    field_case(
        "decimal-places-of-text",
        "DECIMAL_PLACES",
        one(T.DECIMAL, "1.234", decimal_places=2),
        "v",
        "v",
        "str",
        "field 'v' (DECIMAL): '1.234' has 3 decimal places, decimal_places 2",
    ),
    field_case(
        "decimal-places-of-nan",
        "DECIMAL_PLACES",
        one(T.DECIMAL, decimal.Decimal("NaN"), decimal_places=2),
        "v",
        "v",
        "decimal.Decimal",
        "field 'v' (DECIMAL): a decimal.Decimal has no numeric exponent, decimal_places 2",
    ),
    field_case(
        "max-digits-of-an-int",
        "MAX_DIGITS",
        one(T.DECIMAL, -1234, max_digits=3),
        "v",
        "v",
        "int",
        "field 'v' (DECIMAL): -1234 has 4 digits, max_digits 3",
    ),
    field_case(
        "choices-not-all-plain",
        "CHOICES",
        one(T.CHOICE, "x", choices={"a", (1, 2)}),
        "v",
        "v",
        "str",
        "field 'v' (CHOICE): 'x' is not in choices a set",
    ),
    field_case(
        "min-length-of-bytes",
        "MIN_LENGTH",
        one(T.BYTES, bytearray(b"a"), min_length=2),
        "v",
        "v",
        "bytearray",
        "field 'v' (BYTES): a bytearray has length 1, min_length 2",
    ),
    field_case(
        "min-items-of-a-tuple",
        "MIN_ITEMS",
        one(T.INT, (), K.TUPLE, min_items=1),
        "v",
        "v",
        "tuple",
        "field 'v' (INT): 0 items, min_items 1",
    ),
    field_case(
        "json",
        "CODE_NOT_HANDLED",
        one(T.JSON, '{"a": 1}', name="doc"),
        "doc",
        "doc",
        "str",
        "field 'doc' (JSON): type code not handled ('{\"a\": 1}')",
    ),
    field_case(
        "passthrough",
        "CODE_NOT_HANDLED",
        one(T.PASSTHROUGH, 1),
        "v",
        "v",
        "int",
        "field 'v' (PASSTHROUGH): type code not handled (1)",
    ),
    field_case(
        "decimal-items",
        "CODE_NOT_HANDLED",
        one(T.DECIMAL, ["1.50"], K.LIST, name="prices"),
        "prices[0]",
        "prices",
        "str",
        "field 'prices[0]' (DECIMAL): type code not handled ('1.50')",
    ),
    field_case(
        "unknown-kind",
        "CONTAINER_NOT_HANDLED",
        one(T.STR, ["a"], 7, name="tags"),
        "tags",
        "tags",
        "list",
        "field 'tags' (STR): container kind not handled (a list)",
    ),
    field_case(
        "choice-without-choices",
        "CONFIG_MISSING",
        one(T.CHOICE, "fiction"),
        "v",
        "v",
        "str",
        "field 'v' (CHOICE): configuration missing ('fiction')",
    ),
    field_case(
        "enum-without-enum-cls",
        "CONFIG_MISSING",
        one(T.ENUM, "fiction"),
        "v",
        "v",
        "str",
        "field 'v' (ENUM): configuration missing ('fiction')",
    ),
    field_case(
        "enum-without-by-name",
        "CONFIG_MISSING",
        one(T.ENUM, "fiction", enum_cls=Genre, enum_by_value=GENRE["enum_by_value"]),
        "v",
        "v",
        "str",
        "field 'v' (ENUM): configuration missing ('fiction')",
    ),
    field_case(
        "nested-without-plan",
        "CONFIG_MISSING",
        one(T.NESTED, {"born": "1815-12-10"}),
        "v",
        "v",
        "dict",
        "field 'v' (NESTED): configuration missing (a dict)",
    ),
    field_case(
        "pattern-as-str",
        "CONFIG_NOT_HANDLED",
        one(T.STR, "ABC-1", pattern=r"^\w+-\d+$"),
        "v",
        "v",
        "str",
        "field 'v' (STR): configuration not handled ('ABC-1'); "
        "AttributeError: 'str' object has no attribute 'search'",
        "AttributeError: 'str' object has no attribute 'search'",
    ),
    field_case(
        "choices-as-list",
        "CONFIG_NOT_HANDLED",
        one(T.CHOICE, "fiction", name="genre", choices=["fiction", "poetry"]),
        "genre",
        "genre",
        "str",
        "field 'genre' (CHOICE): configuration not handled ('fiction')",
    ),
    field_case(
        "enum-values-as-list",
        "CONFIG_NOT_HANDLED",
        one(
            T.ENUM,
            "fiction",
            enum_cls=Genre,
            enum_by_value=list(Genre),
            enum_by_name=GENRE["enum_by_name"],
        ),
        "v",
        "v",
        "str",
        "field 'v' (ENUM): configuration not handled ('fiction')",
    ),
    field_case(
        "enum-names-as-list",
        "CONFIG_NOT_HANDLED",
        one(
            T.ENUM,
            "FICTION",
            enum_cls=Genre,
            enum_by_value=GENRE["enum_by_value"],
            enum_by_name=["FICTION"],
        ),
        "v",
        "v",
        "str",
        "field 'v' (ENUM): configuration not handled ('FICTION')",
    ),
    field_case(
        "list-emptied-by-a-callback",
        "CONTAINER_CHANGED",
        shrinking_payload,
        "lines",
        "lines",
        "list",
        "field 'lines' (NESTED): container changed during the call (a list)",
    ),
]

CASES = ROW_CASES + FIELD_CASES

# Declines of the JSON text itself, which only execute_json() meets.
JSON_CASES = [
    field_case(
        "json-trailing-comma",
        "INVALID_JSON",
        lambda: (fields_plan(field("a", T.INT)), '{"a": 1,}'),
        None,
        None,
        None,
        "payload: invalid JSON at byte 8",
    ),
    field_case(
        "json-nan",
        "JSON_NOT_HANDLED",
        lambda: (fields_plan(field("a", T.FLOAT)), b'{"a": NaN}'),
        None,
        None,
        None,
        "payload: JSON form not handled at byte 6 (NaN or Infinity)",
    ),
]

# Declines of execute_tuples() that its columns= argument causes: (plan, rows, columns).
TUPLE_CASES = [
    row_case(
        "columns-swapped",
        "COLUMNS_MISMATCH",
        lambda: (
            rows_plan(("id", "id", T.INT, 0), ("carrier", "carrier", T.STR, 0)),
            [(1, "DHL")],
            ["carrier", "id"],
        ),
        None,
        "id",
        "id",
        "str",
        "rows, column 'id' (INT): columns differ from the plan's keys ('carrier')",
    ),
]


class ReadThroughProperty:
    @property
    def a(self):
        return 1


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# Declines of a value to write, which only dump_json() meets.
DUMP_CASES = [
    field_case(
        "dump-lone-surrogate",
        "NOT_ENCODABLE",
        lambda: (fields_plan(field("a", T.STR)), {"a": ["ok", "x\ud800"]}),
        "a[1]",
        "a",
        "str",
        "field 'a[1]' (STR): text has no UTF-8 form ('x\\ud800')",
    ),
    field_case(
        "dump-too-deep",
        "TOO_DEEP",
        lambda: (fields_plan(field("a", T.JSON)), {"a": nested_list(500)}),
        re.compile(r"a(\[0\])+"),
        "a",
        "list",
        re.compile(r"field 'a(\[0\])+\.*' \(JSON\): nested too deeply \(a list\)"),
    ),
    field_case(
        "dump-property",
        "ATTRIBUTE_NOT_HANDLED",
        lambda: (fields_plan(field("a", T.INT)), [{"a": 1}, ReadThroughProperty()]),
        "[1].a",
        "a",
        None,
        "field '[1].a' (INT): attribute not read natively",
    ),
]

# Reasons no input from Python can produce, each with why. Even CONTAINER_CHANGED only needs a
# callback that changes the batch.
UNREACHABLE: dict[str, str] = {
    "INTERRUPTED": "a Ctrl-C during the call whose handler returns (test_interrupts.py)",
}


def matches(got, want):
    if isinstance(want, re.Pattern):
        return isinstance(got, str) and want.fullmatch(got) is not None
    return type(got) is type(want) and got == want


@pytest.mark.parametrize("make, expected", CASES)
def test_explain_says_why(make, expected):
    plan, arg = make()
    assert plan.execute(arg) is None
    plan, arg = make()  # afresh: a callback may have changed the input
    decline = plan.explain(arg)
    assert type(decline) is de.Decline
    got = {name: getattr(decline, name) for name in ATTRIBUTES}
    wrong = {k: (got[k], v) for k, v in expected.items() if not matches(got[k], v)}
    assert not wrong, wrong
    assert str(decline) == decline.message
    assert repr(decline) == f"<Decline {decline.reason}: {decline.message}>"


@pytest.mark.parametrize("make, expected", DUMP_CASES)
def test_explain_dump_says_why(make, expected):
    plan, value = make()
    assert plan.dump_json(value) is None
    decline = plan.explain_dump(value)
    got = {name: getattr(decline, name) for name in ATTRIBUTES}
    wrong = {k: (got[k], v) for k, v in expected.items() if not matches(got[k], v)}
    assert not wrong, wrong


@pytest.mark.parametrize("make, expected", JSON_CASES)
def test_explain_json_says_why(make, expected):
    plan, data = make()
    assert plan.execute_json(data) is None
    decline = plan.explain_json(data)
    got = {name: getattr(decline, name) for name in ATTRIBUTES}
    wrong = {k: (got[k], v) for k, v in expected.items() if not matches(got[k], v)}
    assert not wrong, wrong


@pytest.mark.parametrize("make, expected", TUPLE_CASES)
def test_explain_tuples_says_why(make, expected):
    plan, rows, columns = make()
    assert plan.execute_tuples(rows, columns=columns) is None
    decline = plan.explain_tuples(rows, columns=columns)
    got = {name: getattr(decline, name) for name in ATTRIBUTES}
    wrong = {k: (got[k], v) for k, v in expected.items() if not matches(got[k], v)}
    assert not wrong, wrong


def test_every_reason_has_a_case():
    covered = {p.values[1]["reason"] for p in CASES + JSON_CASES + TUPLE_CASES + DUMP_CASES}
    assert not covered & set(UNREACHABLE)
    assert covered | set(UNREACHABLE) == set(REASONS)


def test_the_reference_model_names_the_same_reasons():
    assert {m.name: m.value for m in model.R} == REASONS


def test_reasons_are_distinct_plain_ints():
    assert all(type(v) is int and v > 0 for v in REASONS.values())
    assert len(set(REASONS.values())) == len(REASONS)


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_decline_is_read_only(name):
    decline = de.FieldPlan().explain([])
    with pytest.raises(AttributeError):
        setattr(decline, name, None)


def test_long_and_odd_values_are_shown_cut_and_escaped():
    plan = fields_plan(field("v", T.INT))
    decline = plan.explain({"v": "x" * 100})
    assert "('" + "x" * 59 + "...);" in decline.message
    decline = plan.explain({"v": "\udc80 " * 40})
    assert "('" + "\\udc80 " * 8 + "\\ud...)" in decline.message
    decline.message.encode("utf-8")  # no lone surrogate leaks into the text


def test_the_message_is_one_line_and_the_exception_whole():
    def related(value, field_name, owner_model_name):
        raise ValueError("first line\nsecond line")

    decline = rows_plan(("a", "a", T.INT, FK), related=related).explain([{"a": 1}])
    assert decline.exception == "ValueError: first line\nsecond line"
    assert decline.message == (
        "row 0, column 'a' (INT): placeholder raised (1); ValueError: first line..."
    )


def test_field_name_that_cannot_be_shown_still_explains():
    class Name:
        def __hash__(self):
            return 1

        def __str__(self):
            raise RuntimeError("no name")

        def __repr__(self):
            return "<Name>"

    name = Name()
    plan = fields_plan(field(name, T.INT))
    payload = {name: "x"}
    assert plan.execute(payload) is None
    decline = plan.explain(payload)
    assert decline.path == "<Name>" and decline.field is name


def test_a_decline_keeps_neither_the_value_nor_the_exception():
    class Value:
        pass

    class Refused(Exception):
        pass

    def related(value, field_name, owner_model_name):
        local = value  # the traceback's frame holds the value too
        raise Refused(local.__class__.__name__)

    value = Value()
    ref = weakref.ref(value)
    plan = rows_plan(("v", "v", T.PASSTHROUGH, 0))
    decline = plan.explain([{"v": value}])
    wrapping = rows_plan(("v", "v", 10, FK), related=related)  # JSON keeps non-text values
    wrapped = wrapping.explain([{"v": value}])
    assert (decline.reason, wrapped.reason) == ("CODE_NOT_HANDLED", "PLACEHOLDER_RAISED")
    assert wrapped.exception == "Refused: Value"
    del value
    gc.collect()
    assert ref() is None


# --- explain runs what execute runs --------------------------------------------------------------


def every_code_rows():
    columns = [
        ("s", "s", T.STR, 0),
        ("i", "i", T.INT, 0),
        ("f", "f", T.FLOAT, 0),
        ("b", "b", T.BOOL, 0),
        ("d", "d", T.DATE, 0),
        ("dt", "dt", T.DATETIME, 0),
        ("t", "t", T.TIME, 0),
        ("p", "price", T.DECIMAL, 0),
        ("u", "u", T.UUID, 0),
        ("j", "j", T.JSON, 0),
        ("by", "by", T.BYTES, 0),
        ("a", "author", T.INT, FK),
    ]
    row = {
        "s": "x",
        "i": 1,
        "f": 1.5,
        "b": 0,
        "d": "2024-02-29",
        "dt": "2024-02-29 10:11",
        "t": "  ",
        "p": 0.1,
        "u": "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}",
        "j": "{bad",
        "by": b"",
        "a": 3,
    }
    return rows_plan(*columns), [dict(row), dict(row, a=None, p="1")]


def every_code_payload():
    plan = fields_plan(
        field("s", T.STR, flags=F.TRIM, min_length=1, pattern=re.compile("a")),
        field("i", T.INT, min_value=0, multiple_of=3),
        field("f", T.FLOAT),
        field("d", T.DATE),
        field("p", T.DECIMAL, max_digits=4, decimal_places=2),
        field("u", T.UUID),
        field("w", T.DURATION),
        field("c", T.CHOICE, choices={"x"}),
        field("e", T.ENUM, **GENRE),
        field("a", T.NESTED, nested_plan=author),
        field("tags", T.STR, K.SET, max_items=2),
        field("m", T.INT, K.DICT, max_keys=2),
        field("gone", T.INT, flags=F.HAS_DEFAULT, default_value=5),
    )
    payload = {
        "s": "abc",
        "i": "9",
        "f": 2,
        "d": "2024-02-29",
        "p": "١٢.٥٠",
        "u": "f" * 32,
        "w": 1.5,
        "c": "x",
        "e": "POETRY",
        "a": {"born": "1815-12-10"},
        "tags": ["a", "b", "a"],
        "m": {"k": "1"},
        "extra": object(),
    }
    return plan, payload


ACCEPTED = [
    pytest.param(lambda: (de.RowPlan(), []), id="rows-empty-unbound"),
    pytest.param(lambda: (rows_plan(), [{}, {"x": 1}]), id="rows-no-columns"),
    pytest.param(every_code_rows, id="rows-every-code"),
    pytest.param(
        lambda: (
            rows_plan(("id", "id", T.INT, 0)),
            [dict(r) for r in sqlite_rows("select 1 as id")],
        ),
        id="rows-from-sqlite",
    ),
    pytest.param(lambda: (de.FieldPlan(), {"a": 1}), id="fields-empty-plan"),
    pytest.param(every_code_payload, id="fields-every-code"),
]


@pytest.mark.parametrize("make", ACCEPTED)
def test_explain_returns_none_where_execute_returns_a_result(make):
    plan, arg = make()
    assert plan.execute(arg) is not None
    assert plan.explain(arg) is None


def test_arabic_indic_digits_with_an_ascii_point_are_a_decimal_to_validation():
    # Decimal() reads them, so validation keeps the framework's answer; hydration leaves any
    # non-ASCII text to the framework.
    plan, payload = one(T.DECIMAL, "١٢.٥٠")()
    assert plan.execute(payload) == {"v": decimal.Decimal("12.50")}
    assert plan.explain(payload) is None
    plan, rows = col(T.DECIMAL, "١٢.٥٠")()
    assert plan.explain(rows).reason == "NOT_ASCII"


class NewRaises:
    def __new__(cls):
        raise ValueError("no instance today")


class SlotsOnly:
    __slots__ = ("a",)


class Unjudgeable(type):
    def __instancecheck__(cls, obj):
        raise LookupError("cannot tell")


def stop_placeholder(value, field_name, owner_model_name):
    raise KeyboardInterrupt("stop")


def self_nesting():
    tree = de.FieldPlan()
    tree.add("child", T.NESTED, 0, F.ALLOW_NULL, None, None, None, -1, -1, nested_plan=tree)
    loop = {}
    loop["child"] = loop
    return tree, loop


RAISING = [
    pytest.param(
        lambda: (rows_plan(("id", "id", T.INT, 0), model=NewRaises), [{"id": 1}]),
        ValueError,
        id="rows-new-raises",
    ),
    pytest.param(lambda: (de.RowPlan(), [{"id": 1}]), SystemError, id="rows-unbound"),
    pytest.param(
        lambda: (rows_plan(("a", "a", T.INT, 0), model=SlotsOnly), [{"a": 1}]),
        AttributeError,
        id="rows-no-dict",
    ),
    pytest.param(lambda: (rows_plan(model=42), [{}]), TypeError, id="rows-model-is-an-int"),
    pytest.param(
        lambda: (rows_plan(("a", "a", T.INT, FK), related=stop_placeholder), [{"a": 1}]),
        KeyboardInterrupt,
        id="rows-placeholder-stops",
    ),
    pytest.param(lambda: (rows_plan(), None), TypeError, id="rows-none"),
    pytest.param(one(T.INT, 1, min_value="0"), TypeError, id="fields-str-bound"),
    pytest.param(
        one(T.DECIMAL, decimal.Decimal("NaN"), max_value=1),
        decimal.InvalidOperation,
        id="fields-nan-bound",
    ),
    pytest.param(
        lambda: (fields_plan(field([1], T.INT)), {}), TypeError, id="fields-unhashable-name"
    ),
    pytest.param(
        one(T.ENUM, 1, enum_cls=Unjudgeable("E", (), {}), enum_by_value={}, enum_by_name={}),
        LookupError,
        id="fields-instance-check-raises",
    ),
    pytest.param(
        one(T.NESTED, {"x": 1}, nested_plan=lambda: fields_plan(field("x", T.INT, max_value="z"))),
        TypeError,
        id="fields-nested-raises",
    ),
    pytest.param(self_nesting, RecursionError, id="fields-recursion"),
    pytest.param(lambda: (de.FieldPlan(), None), TypeError, id="fields-none"),
]


def raised_by(fn):
    try:
        fn()
    except BaseException as e:  # noqa: B036 - a stop request is compared too
        return type(e), str(e)
    raise AssertionError("did not raise")


@pytest.mark.parametrize("make, expected", RAISING)
def test_explain_raises_what_execute_raises(make, expected):
    plan, arg = make()
    raised = raised_by(lambda: plan.execute(arg))
    assert raised[0] is expected
    plan, arg = make()
    if raised[1].startswith("execute(): incompatible function arguments"):
        raised = (raised[0], raised[1].replace("execute(", "explain("))  # the binding's own
    if raised[1].startswith("RowPlan.execute() needs a model"):
        raised = (raised[0], raised[1].replace("execute(", "explain("))  # names the method called
    assert raised_by(lambda: plan.explain(arg)) == raised
    assert sys.exc_info() == (None, None, None)


def test_explain_takes_the_arguments_execute_takes():
    for plan in (de.RowPlan(), de.FieldPlan()):
        for call in (lambda: plan.explain(), lambda: plan.explain([], [])):
            with pytest.raises(TypeError):
                call()
    assert de.RowPlan().explain(rows=[]) is None
    assert de.FieldPlan().explain(payload={}) is None


# Recording callbacks: every piece of Python code a plan runs appends to LOG.

LOG = []


class Recorded:
    def __new__(cls):
        LOG.append("__new__")
        return object.__new__(cls)

    def __setattr__(self, name, value):
        LOG.append(("setattr", name, sorted(value)))
        object.__setattr__(self, name, value)


def recording_placeholder(value, field_name, owner_model_name):
    LOG.append(("placeholder", value, field_name))
    if value == "refuse":
        raise LookupError(value)
    return ("ref", value)


class Key(str):
    """A column key whose hashing and comparison are seen."""

    def __hash__(self):
        LOG.append(("hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        LOG.append(("eq", str(self)))
        return str.__eq__(self, other)


def recorded_rows(rows):
    plan = rows_plan(
        (Key("id"), "id", T.INT, 0),
        ("author", "author", T.STR, FK),
        ("when", "when", T.DATE, 0),
        model=Recorded,
        related=recording_placeholder,
    )
    return plan, rows


class Pattern:
    def __init__(self, pattern):
        self.pattern = re.compile(pattern)

    def search(self, text):
        LOG.append(("search", text))
        return self.pattern.search(text)


class Meta(type):
    def __instancecheck__(cls, obj):
        LOG.append(("isinstance", obj))
        return False


class Level(metaclass=Meta):
    pass


class Bound:
    """A bound whose comparisons are seen (value < bound asks the bound's __gt__)."""

    def __init__(self, n):
        self.n = n

    def __gt__(self, other):
        LOG.append(("bound", other))
        return other < self.n

    def __lt__(self, other):
        LOG.append(("bound", other))
        return other > self.n

    def __rmod__(self, other):
        LOG.append(("mod", other))
        return other % self.n


def recorded_payload(payload):
    line = fields_plan(
        field("sku", T.STR, pattern=Pattern(r"^[a-z]+$")),
        field("qty", T.INT, min_value=Bound(1), multiple_of=Bound(1)),
    )
    plan = fields_plan(
        field("name", T.STR, pattern=Pattern(r"\w")),
        field(
            "level", T.ENUM, enum_cls=Level, enum_by_value={1: "low"}, enum_by_name={"HIGH": "high"}
        ),
        field("lines", T.NESTED, K.LIST, nested_plan=line),
    )
    return plan, payload


LINES = [{"sku": "a", "qty": 2}, {"sku": "b", "qty": "3"}]
ORDERED = [
    pytest.param(
        lambda: recorded_rows([{"id": 1, "author": "a", "when": "2024-01-02"}] * 3),
        id="rows-accepted",
    ),
    pytest.param(
        lambda: recorded_rows(
            [
                {"id": 1, "author": "a", "when": "2024-01-02"},
                {"id": 2, "author": "refuse", "when": "2024-01-02"},
                {"id": 3, "author": "c", "when": "2024-01-02"},
            ]
        ),
        id="rows-placeholder-refuses",
    ),
    pytest.param(
        lambda: recorded_rows(
            [
                {"id": 1, "author": "a", "when": "2024-01-02"},
                {"id": 2, "author": "b", "when": "2024-13-02"},
            ]
        ),
        id="rows-bad-date",
    ),
    pytest.param(
        lambda: recorded_payload({"name": "n", "level": "HIGH", "lines": LINES}),
        id="fields-accepted",
    ),
    pytest.param(
        lambda: recorded_payload({"name": "n", "level": "LOW", "lines": LINES}),
        id="fields-not-a-member",
    ),
    pytest.param(
        lambda: recorded_payload(
            {"name": "n", "level": 1, "lines": LINES + [{"sku": "c", "qty": 0}]}
        ),
        id="fields-nested-bound",
    ),
    pytest.param(
        lambda: recorded_payload(
            {"name": "n", "level": 1, "lines": [{"sku": "Z", "qty": 1}] + LINES}
        ),
        id="fields-nested-pattern",
    ),
]


@pytest.mark.parametrize("make", ORDERED)
def test_explain_makes_the_calls_execute_makes_in_the_same_order(make):
    plan, arg = make()
    LOG.clear()
    result = plan.execute(arg)
    executed = list(LOG)
    LOG.clear()
    explained = plan.explain(arg)
    assert LOG == executed and executed
    assert (result is None) == (explained is not None)


@pytest.mark.parametrize("make", ACCEPTED + ORDERED[:1] + ORDERED[3:4])
def test_explaining_an_accepted_input_leaves_no_trace(make):
    plan, arg = make()
    result = plan.execute(arg)
    stats = plan.stats()
    held = [arg, plan, *(result if isinstance(result, list) else [result])]
    gc.collect()
    before = [sys.getrefcount(o) for o in held]
    assert plan.explain(arg) is None
    gc.collect()
    assert [sys.getrefcount(o) for o in held] == before
    assert plan.stats() == stats


def test_instances_built_by_explain_are_released():
    made = []

    class Tracked:
        def __new__(cls):
            instance = object.__new__(cls)
            made.append(weakref.ref(instance))
            return instance

    plan = rows_plan(("id", "id", T.INT, 0), model=Tracked)
    assert plan.explain([{"id": 1}, {"id": 2}]) is None
    gc.collect()
    assert len(made) == 2 and all(r() is None for r in made)


# --- explanations and re-entrant calls -----------------------------------------------------------


def test_a_callback_running_the_plan_does_not_change_the_explanation():
    inner = []

    def related(value, field_name, owner_model_name):
        # A different decline of the same plan, by execute and by explain, mid-explanation.
        inner.append(plan.execute([{"id": 1, "author": 2, "when": "x"}]))
        inner.append(plan.explain([{"id": 1}]))
        return value

    plan = rows_plan(
        ("id", "id", T.INT, 0),
        ("author", "author", T.INT, FK),
        ("when", "when", T.DATE, 0),
        related=related,
    )
    decline = plan.explain([{"id": 1, "author": 2, "when": "2024-01-01"}, {"id": "2"}])
    assert (decline.reason, decline.row, decline.column) == ("MISSING_KEY", 1, "author")
    assert inner[0] is None and inner[1].message == "row 0, column 'author' (INT): missing key"
    assert decline.exception is None


def test_a_callback_explaining_another_plan_gets_its_own_explanation():
    other = fields_plan(field("n", T.INT))
    seen = []

    class Probe:
        def __init__(self):
            self.pattern = re.compile("x")

        def search(self, text):
            seen.append(other.explain({"n": "one"}))
            return None

    plan = fields_plan(field("n", T.STR, pattern=Probe()))
    decline = plan.explain({"n": "y"})
    assert decline.message == "field 'n' (STR): 'y' does not match pattern a Probe"
    assert seen[0].reason == "PARSER_REJECTED" and seen[0].path == "n"
    assert seen[0].exception == "ValueError: invalid literal for int() with base 10: 'one'"


@pytest.mark.parametrize(
    "make, arg, summary",
    [
        (
            lambda: _summary_rows(),
            [{"n": 1}, {"n": "x"}],
            "column 'n' (DATE): parser rejected the text",
        ),
        (lambda: _summary_rows(), ({"n": 1},), "rows: not a list"),
        (lambda: _summary_rows(), [{"n": None}, 5], "row: not a dict"),
        (
            lambda: _summary_fields(),
            {"tags": [1, "x"]},
            "field 'tags[1]' (INT): parser rejected the text",
        ),
        (lambda: _summary_fields(), [], "payload: not a dict"),
    ],
)
def test_summary_is_the_message_without_row_and_value(make, arg, summary):
    decline = make().explain(arg)
    assert decline.summary == summary
    assert decline.message.replace(f"row {decline.row}, ", "").startswith(
        summary.replace("row: ", "")
    ) or decline.message.startswith(f"row {decline.row}:")


def _summary_rows():
    plan = de.RowPlan()
    plan.set_model(type("M", (), {}), lambda v, **kw: v, "M")
    plan.add("n", "n", de.TypeCode.DATE, 0)
    return plan


def _summary_fields():
    plan = de.FieldPlan()
    plan.add(
        "tags",
        de.TypeCode.INT,
        de.ContainerKind.LIST,
        de.FieldFlags.REQUIRED,
        None,
        None,
        None,
        -1,
        -1,
    )
    return plan
