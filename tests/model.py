"""Pure-Python reference of the engine's conversions, hydration and validation.

Written from the documented rules, not from the native code, so that the differential fuzz tests
compare two independent readings of them. Each function reports the engine's three outcomes the
Python way: a value, a Declined (the engine's None, with the reason and where it happened), or a
raised exception.
"""

import datetime
import decimal
import enum
import json
import math
import uuid

_MISSING = object()

# Type codes and flags, spelled out here so that the model does not read them from the engine.
PASSTHROUGH, STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME = range(8)
DECIMAL, UUID, JSON, BYTES, DURATION, CHOICE, ENUM, NESTED = 8, 9, 10, 11, 14, 15, 17, 18
REQUIRED, ALLOW_NULL, HAS_DEFAULT, READ_ONLY, TRIM, ALLOW_BLANK = 1, 2, 4, 8, 16, 32
C_NONE, C_LIST, C_SET, C_TUPLE, C_DICT = range(5)
FK_WRAP = 1


class R(enum.IntEnum):
    """Why a plan declined, named by what happened."""

    NOT_A_LIST = 1
    NOT_A_DICT = 2
    MISSING_KEY = 3
    NULL_NOT_ALLOWED = 4
    TYPE_NOT_HANDLED = 5
    NOT_ASCII = 6
    PARSER_REJECTED = 7
    CONVERSION_RAISED = 8
    NOT_FINITE = 9
    NOT_WHOLE = 10
    UNTRIMMED = 11
    BLANK = 12
    NOT_CANONICAL = 13
    NOT_A_MEMBER = 14
    UNHASHABLE = 15
    MIN_LENGTH = 16
    MAX_LENGTH = 17
    MIN_VALUE = 18
    MAX_VALUE = 19
    MULTIPLE_OF = 20
    MAX_DIGITS = 21
    DECIMAL_PLACES = 22
    PATTERN = 23
    CHOICES = 24
    MIN_ITEMS = 25
    MAX_ITEMS = 26
    MAX_KEYS = 27
    PLACEHOLDER_RAISED = 28
    STORE_REFUSED = 29
    ORIGINAL_VALUES_REFUSED = 30
    MODEL_NOT_HANDLED = 31
    CODE_NOT_HANDLED = 32
    CONTAINER_NOT_HANDLED = 33
    CONFIG_MISSING = 34
    CONFIG_NOT_HANDLED = 35
    CONTAINER_CHANGED = 36
    # execute_json only: the JSON text itself
    INVALID_JSON = 37
    JSON_NOT_HANDLED = 38
    # a signal handler that returned, run once the call had released its batch
    INTERRUPTED = 39
    # execute_tuples(columns=...) only
    COLUMNS_MISMATCH = 40
    # dump_json only
    NOT_ENCODABLE = 41
    TOO_DEEP = 42
    ATTRIBUTE_NOT_HANDLED = 43


class Declined:
    """Not handled: the reason, and where. Rows: the row index and the column. Payloads: the
    steps from the payload down to the value, innermost first (("field", name), ("item", index),
    ("key", key)). The value is the one that declined, the exception the one cleared for it."""

    def __init__(self, reason, value=_MISSING, exception=None):
        self.reason, self.value, self.exception = reason, value, exception
        self.row, self.column, self.path = None, None, []

    def __repr__(self):
        return f"Declined({R(self.reason).name}, row={self.row}, path={self.path_text()})"

    def at_row(self, index, column=None):
        self.row, self.column = index, column
        return self

    def noting(self, value):
        # Only the innermost step has the declined value; outer ones hold containers of it.
        if not self.path and self.value is _MISSING:
            self.value = value
        return self

    def at(self, kind, name, value=_MISSING):
        if value is not _MISSING:
            self.noting(value)
        self.path.append((kind, name))
        return self

    def field(self):
        return next((name for kind, name in self.path if kind == "field"), None)

    def path_text(self):
        if not self.path:
            return None
        out = ""
        for kind, name in reversed(self.path):
            if kind == "field":
                out += ("." if out else "") + _text(name, str)
            elif kind == "key":
                out += "[" + _shown(name) + "]"
            else:
                out += f"[{name}]"
        return out


def _text(obj, fn):
    try:
        text = fn(obj)
    except Exception:
        return _shown(obj)
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _shown(obj, limit=60):
    try:
        text = repr(obj)
    except Exception:
        return f"<{type_name(obj)}>"
    cut = text[:limit] + "..." if len(text) > limit else text
    return cut.encode("utf-8", "backslashreplace").decode("utf-8")


def type_name(obj):
    """The interpreter's own name for the type of obj, as its messages spell it ("int",
    "decimal.Decimal", "sqlite3.Row", a class's __name__)."""
    if isinstance(obj, str):
        return type(obj).__name__  # str, or a class statement's subclass: no module in the name
    try:
        "".join([obj])
    except TypeError as e:
        return (
            str(e).removeprefix("sequence item 0: expected str instance, ").removesuffix(" found")
        )
    raise AssertionError("unreachable: only str joins")


def exception_text(e):
    try:
        text = str(e)
    except Exception:
        return type_name(e)
    return f"{type_name(e)}: {text}" if text else type_name(e)


EDGE_WHITESPACE = frozenset("\t\n\v\f\r ")
HEX = frozenset(b"0123456789abcdefABCDEF")
INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)

ISO = {
    DATE: (datetime.date, datetime.date.fromisoformat),
    DATETIME: (datetime.datetime, datetime.datetime.fromisoformat),
    TIME: (datetime.time, datetime.time.fromisoformat),
}


def low8(n):
    """What an int->8 argument becomes; TypeError as the binding refuses it."""
    n = _index(n, INT32)
    return n & 0xFF


def int64(n):
    return _index(n, INT64)


def _index(n, bounds):
    if n is None or (type(n) is not int and not hasattr(type(n), "__index__")):
        raise TypeError("incompatible argument")
    n = n.__index__() if type(n) is not int else n
    if not bounds[0] <= n <= bounds[1]:
        raise TypeError("incompatible argument")
    return n


# Canonical UUID text.


def uuid_fast_path(value):
    """A uuid.UUID, None when the text is not canonical; raises for a non-str or surrogates."""
    if not isinstance(value, str):
        raise TypeError("bad argument type")
    text = str.encode(value, "utf-8")  # UnicodeEncodeError for lone surrogates
    if text[:9] == b"urn:uuid:":
        text = text[9:]
    if len(text) < 2:
        return None
    if text[:1] == b"{" and text[-1:] == b"}":
        text = text[1:-1]
    if len(text) == 36:
        if any(text[i] != ord("-") for i in (8, 13, 18, 23)):
            return None
        text = text[0:8] + text[9:13] + text[14:18] + text[19:23] + text[24:36]
    elif len(text) != 32:
        return None
    if not all(b in HEX for b in text):
        return None
    return uuid.UUID(int=int(text, 16))


# Conversion by type code.


def ascii_blank(s):
    if not s.isascii():
        return -1
    return 1 if all(c in EDGE_WHITESPACE for c in s) else 0


def convert(code, raw):
    code = low8(code)
    if code == PASSTHROUGH:
        return raw
    if code == STR:
        return raw if type(raw) is str else str(raw)
    if code == INT:
        return raw if type(raw) is int else int(raw)
    if code == FLOAT:
        return raw if type(raw) is float else float(raw)
    if code == BOOL:
        return bool(raw)
    if code in ISO:
        return ISO[code][1](raw) if isinstance(raw, str) else raw
    if code == DECIMAL:
        return decimal.Decimal(raw)
    if code == UUID:
        if not isinstance(raw, str):
            return raw
        fast = uuid_fast_path(raw)
        return fast if fast is not None else uuid.UUID(raw)
    if code == JSON:
        return json.loads(raw) if isinstance(raw, (str, bytes)) else raw
    if code == BYTES:
        if type(raw) is bytes:
            return raw
        return str.encode(raw, "utf-8") if isinstance(raw, str) else raw
    raise SystemError("velmora._dataengine: unsupported type code executed")


def _call(fn, value, reason):
    """fn(value), or Declined(reason) keeping the exception it raised."""
    try:
        return fn(value)
    except Exception as e:
        return Declined(reason, exception=e)


def _text_blank(value):
    """For exact str values: None when blank (NULL), Declined when not ASCII, else the text."""
    blank = ascii_blank(value)
    if blank == 1:
        return None
    return Declined(R.NOT_ASCII) if blank else value


def hydrate_value(code, value):
    """The hydrated value, or Declined: "not handled" (failures included)."""
    if code in (STR, INT, FLOAT, BYTES):
        return value
    if code == BOOL:
        return _call(bool, value, R.CONVERSION_RAISED)
    if code in ISO:
        target, parser = ISO[code]
        if target in type(value).__mro__ or type(value) is not str:
            return value
        text = _text_blank(value)
        return (
            text
            if text is None or isinstance(text, Declined)
            else _call(parser, text, R.PARSER_REJECTED)
        )
    if code == DECIMAL:
        if type(value) is str:
            text = _text_blank(value)
            if text is None or isinstance(text, Declined):
                return text
        else:
            text = _call(str, value, R.CONVERSION_RAISED)
            if isinstance(text, Declined):
                return text
        return _call(decimal.Decimal, text, R.PARSER_REJECTED)
    if code == UUID:
        if type(value) is uuid.UUID:
            return value
        if type(value) is not str:
            return Declined(R.TYPE_NOT_HANDLED)
        text = _text_blank(value)
        if text is None or isinstance(text, Declined):
            return text
        try:
            fast = uuid_fast_path(text)
        except Exception:
            fast = None
        return fast if fast is not None else _call(uuid.UUID, text, R.PARSER_REJECTED)
    if code == JSON:
        if isinstance(value, (str, bytes)):
            try:
                return json.loads(value)
            except Exception:
                return value
        return value
    return Declined(R.CODE_NOT_HANDLED)  # PASSTHROUGH, and every code the conversion does not know


# Hydration.


def _read_by_key(row, index, key):
    return dict.get(row, key, _MISSING)  # the row's own storage, no __missing__


def _read_by_position(row, index, key):
    return row[index] if index < len(row) else _MISSING  # a short row lacks its last values


class RowPlanModel:
    def __init__(self):
        self.columns = []
        self.bound = False

    def set_model(self, model_cls, related_not_loaded, model_name):
        if model_cls is None or related_not_loaded is None or model_name is None:
            raise TypeError("incompatible arguments")
        self.model_cls, self.related, self.model_name = model_cls, related_not_loaded, model_name
        self.bound = False
        self.model_new = model_cls.__new__
        self.bound = True

    def add(self, key, attr, code, flags):
        if key is None or attr is None:
            raise TypeError("incompatible arguments")
        self.columns.append((key, attr, low8(code), low8(flags)))

    def execute(self, rows):
        """The list of instances, Declined, or the exception that must surface."""
        return self._run(rows, lambda row: isinstance(row, dict), _read_by_key)

    def keys(self):
        return [key for key, *_ in self.columns]

    def execute_tuples(self, rows, columns=None):
        """execute() for rows that are exact tuples or lists, item i being column i's value;
        `columns`, the items' names, must be the plan's keys in order."""
        if columns is not None:
            if not isinstance(columns, (list, tuple)):
                raise TypeError("columns must be a list or a tuple of column names")
            declined = self._differing_columns(columns)
            if declined is not None:
                return declined
        return self._run(rows, lambda row: type(row) in (tuple, list), _read_by_position)

    def _differing_columns(self, names):
        for index, column in enumerate(self.columns):
            if index >= len(names):
                return Declined(R.COLUMNS_MISMATCH).at_row(None, column)
            given = names[index]
            try:
                equal = given is column[0] or bool(given == column[0])
            except Exception as e:
                return Declined(R.COLUMNS_MISMATCH, given, e).at_row(None, column)
            if not equal:
                return Declined(R.COLUMNS_MISMATCH, given).at_row(None, column)
        if len(names) > len(self.columns):
            return Declined(R.COLUMNS_MISMATCH, names[len(self.columns)])
        return None

    def _run(self, rows, accepts, read):
        if type(rows) is not list:
            return Declined(R.NOT_A_LIST, rows)
        out = []
        n = len(rows)
        for i in range(n):
            if len(rows) < n:  # emptied by a callback of the previous row
                return Declined(R.CONTAINER_CHANGED).at_row(i - 1)
            row = rows[i]
            if not accepts(row):
                return Declined(R.NOT_A_DICT, row).at_row(i)
            if not self.bound:
                raise SystemError("no model bound")
            if read is _read_by_position and len(row) > len(self.columns):
                return Declined(R.MISSING_KEY, row).at_row(i)  # values no column reads
            instance = self.model_new(self.model_cls)
            if isinstance(instance, type):  # a class's namespace is never written into
                return Declined(R.MODEL_NOT_HANDLED).at_row(i)
            own = object.__getattribute__(instance, "__dict__")  # AttributeError surfaces
            declined = self._fill(instance, own, row, read)
            if declined is not None:
                return declined.at_row(i, declined.column)
            out.append(instance)
        if len(rows) < n:
            return Declined(R.CONTAINER_CHANGED).at_row(n - 1)
        return out

    def _fill(self, instance, own, row, read):
        """None when the instance is filled, else Declined naming the column (if any)."""
        snapshot = {}
        for index, column in enumerate(self.columns):
            key, attr, code, flags = column
            try:
                raw = read(row, index, key)
            except Exception as e:  # a key that cannot be looked up is not in the row
                return Declined(R.MISSING_KEY, exception=e).at_row(None, column)
            if raw is _MISSING:
                return Declined(R.MISSING_KEY).at_row(None, column)
            value = None
            if raw is not None:
                value = hydrate_value(code, raw)
                if isinstance(value, Declined):
                    return value.noting(raw).at_row(None, column)
                if flags & FK_WRAP:
                    try:
                        value = self.related(
                            value, field_name=attr, owner_model_name=self.model_name
                        )
                    except Exception as e:
                        return Declined(R.PLACEHOLDER_RAISED, raw, e).at_row(None, column)
            try:
                own[attr] = value
                snapshot[attr] = value
            except Exception as e:
                return Declined(R.STORE_REFUSED, exception=e).at_row(None, column)
        try:
            instance._original_values = snapshot
        except Exception as e:
            return Declined(R.ORIGINAL_VALUES_REFUSED, exception=e)
        return None


# Validation.


class Field:
    """One field as the framework hands it to FieldPlan.add, by keyword."""

    def __init__(
        self,
        name,
        code,
        container,
        flags,
        default_value,
        min_value,
        max_value,
        min_length,
        max_length,
        multiple_of=None,
        choices=None,
        enum_cls=None,
        enum_by_value=None,
        enum_by_name=None,
        min_items=-1,
        max_items=-1,
        max_digits=-1,
        decimal_places=-1,
        pattern=None,
        nested_plan=None,
        max_keys=-1,
    ):
        if name is None:
            raise TypeError("incompatible arguments")
        self.name = name
        self.code, self.container, self.flags = low8(code), low8(container), low8(flags)
        self.default_value = default_value
        self.min_value, self.max_value, self.multiple_of = min_value, max_value, multiple_of
        self.choices, self.pattern = choices, pattern
        self.enum_cls, self.enum_by_value, self.enum_by_name = enum_cls, enum_by_value, enum_by_name
        self.min_length, self.max_length = int64(min_length), int64(max_length)
        self.min_items, self.max_items = int64(min_items), int64(max_items)
        self.max_digits, self.decimal_places = int64(max_digits), int64(decimal_places)
        self.max_keys = int64(max_keys)
        if nested_plan is not None and not isinstance(nested_plan, FieldPlanModel):
            raise RuntimeError("not a plan")
        self.nested = nested_plan


class FieldPlanModel:
    def __init__(self):
        self.fields = []

    def add(self, *args, **kwargs):
        self.fields.append(Field(*args, **kwargs))

    def __len__(self):
        return len(self.fields)

    def execute(self, payload):
        """The validated dict, Declined, or the exception that must surface."""
        if type(payload) is not dict:
            return Declined(R.NOT_A_DICT, payload)
        result = {}
        for f in self.fields:
            value = payload.get(f.name, _MISSING)  # hashing and equality errors surface
            if value is _MISSING:
                if f.flags & HAS_DEFAULT:
                    result[f.name] = f.default_value
                elif f.flags & REQUIRED:
                    return Declined(R.MISSING_KEY).at("field", f.name)
                elif f.flags & ALLOW_NULL:
                    result[f.name] = None
                continue
            if value is None:
                if not f.flags & ALLOW_NULL:
                    return Declined(R.NULL_NOT_ALLOWED).at("field", f.name, None)
                result[f.name] = None
                continue
            if f.container != C_NONE:
                out = _container(f, value)
            else:
                out = _scalar(f, value)
                if not isinstance(out, Declined):
                    out = _checks(f, out)
            if isinstance(out, Declined):
                return out.at("field", f.name, value)
            result[f.name] = out
        return result


def _finite(x):
    return math.isfinite(x)


def coerce_str(value, flags):
    if type(value) is not str:
        return Declined(R.TYPE_NOT_HANDLED)
    if flags & TRIM:
        if not value.isascii():
            return Declined(R.NOT_ASCII)
        if value and (value[0] in EDGE_WHITESPACE or value[-1] in EDGE_WHITESPACE):
            return Declined(R.UNTRIMMED)
        if value:
            return value
    if not value:
        return value if flags & ALLOW_BLANK else Declined(R.BLANK)
    return value


def _whole(value):
    if not _finite(value):
        return Declined(R.NOT_FINITE)
    if math.modf(value)[0] != 0.0:
        return Declined(R.NOT_WHOLE)
    return int(value)


def coerce_int(value):
    t = type(value)
    if t is int:
        return value
    if t is float:
        return _whole(value)
    if t is str:
        return _call(int, value, R.PARSER_REJECTED)
    return Declined(R.TYPE_NOT_HANDLED)


def coerce_float(value):
    t = type(value)
    if t is float:
        return value if _finite(value) else Declined(R.NOT_FINITE)
    if t is str or t is int:
        # Text is parsed; an int too large for a float is a failed conversion, not a parse.
        out = _call(float, value, R.PARSER_REJECTED if t is str else R.CONVERSION_RAISED)
        if isinstance(out, Declined):
            return out
        return out if _finite(out) else Declined(R.NOT_FINITE)
    return Declined(R.TYPE_NOT_HANDLED)


def coerce_iso(value, code):
    target, parser = ISO[code]
    if type(value) is target:
        return value
    if type(value) is not str:
        return Declined(R.TYPE_NOT_HANDLED)
    out = _call(parser, value, R.PARSER_REJECTED)
    if isinstance(out, Declined) or type(out) is target:
        return out
    return Declined(R.TYPE_NOT_HANDLED)


def coerce_uuid(value):
    if type(value) is uuid.UUID:
        return value
    if type(value) is not str:
        return Declined(R.TYPE_NOT_HANDLED)
    out = _call(uuid_fast_path, value, R.NOT_CANONICAL)
    return Declined(R.NOT_CANONICAL) if out is None else out


def coerce_decimal(value):
    if type(value) is decimal.Decimal:
        return value
    if type(value) is not str and type(value) is not int:
        return Declined(R.TYPE_NOT_HANDLED)
    out = _call(decimal.Decimal, value, R.PARSER_REJECTED)
    if isinstance(out, Declined) or out.is_finite():
        return out
    return Declined(R.NOT_FINITE)


def coerce_bytes(value):
    if type(value) is bytes:
        return value
    if type(value) is bytearray:
        return bytes(value)
    return Declined(R.TYPE_NOT_HANDLED)


def coerce_duration(value):
    t = type(value)
    if t is datetime.timedelta:
        return value
    if t is float and not _finite(value):
        return Declined(R.NOT_FINITE)
    if t is not int and t is not float:
        return Declined(R.TYPE_NOT_HANDLED)
    return _call(lambda v: datetime.timedelta(seconds=v), value, R.CONVERSION_RAISED)


def _direct_get(mapping, key, absent):
    """A plain dictionary lookup: no overridden item access, no __missing__.

    _MISSING when the key is absent; Declined(absent) when the lookup raised (an unhashable key).
    """
    try:
        return dict.get(mapping, key, _MISSING)
    except Exception as e:
        return Declined(absent, exception=e)


def coerce_enum(f, value):
    if f.enum_cls is None or f.enum_by_value is None or f.enum_by_name is None:
        return Declined(R.CONFIG_MISSING)
    if isinstance(value, f.enum_cls):  # an instance check that raises surfaces
        return value
    # Lookup maps that are not dicts are the framework's to use.
    if not isinstance(f.enum_by_value, dict):
        return Declined(R.CONFIG_NOT_HANDLED)
    out = _direct_get(f.enum_by_value, value, R.UNHASHABLE)
    if out is _MISSING and type(value) is str:
        if not isinstance(f.enum_by_name, dict):
            return Declined(R.CONFIG_NOT_HANDLED)
        out = _direct_get(f.enum_by_name, value, R.NOT_A_MEMBER)
    return Declined(R.NOT_A_MEMBER) if out is _MISSING else out


def _nested(f, value):
    if type(value) is not dict:
        return Declined(R.NOT_A_DICT)
    if f.nested is None:
        return Declined(R.CONFIG_MISSING)
    return f.nested.execute(value)


def _scalar(f, value):
    code = f.code
    if code == STR:
        return coerce_str(value, f.flags)
    if code == INT:
        return coerce_int(value)
    if code == FLOAT:
        return coerce_float(value)
    if code == BOOL:
        return value if type(value) is bool else Declined(R.TYPE_NOT_HANDLED)
    if code in ISO:
        return coerce_iso(value, code)
    if code == DECIMAL:
        return coerce_decimal(value)
    if code == UUID:
        return coerce_uuid(value)
    if code == BYTES:
        return coerce_bytes(value)
    if code == DURATION:
        return coerce_duration(value)
    if code == CHOICE:
        return value
    if code == ENUM:
        return coerce_enum(f, value)
    if code == NESTED:
        return _nested(f, value)
    return Declined(R.CODE_NOT_HANDLED)  # PASSTHROUGH, JSON and codes without a rule


def _item(f, value):
    code = f.code
    if code == PASSTHROUGH:
        return value
    if code == STR:
        return coerce_str(value, 0)
    if code in (INT, FLOAT, BOOL, DATE, DATETIME, TIME, UUID, NESTED):
        return _scalar(f, value)
    return Declined(R.CODE_NOT_HANDLED)


def _container(f, value):
    if f.container == C_DICT:
        if type(value) is not dict:
            return Declined(R.NOT_A_DICT)
        if f.max_keys >= 0 and len(value) > f.max_keys:
            return Declined(R.MAX_KEYS)
        out = {}
        for k, item in value.items():
            if type(k) is not str:
                return Declined(R.TYPE_NOT_HANDLED).at("key", k, k)
            converted = _item(f, item)
            if isinstance(converted, Declined):
                return converted.at("key", k, item)
            out[k] = converted
        return out
    if type(value) is not list and type(value) is not tuple:
        return Declined(R.NOT_A_LIST)
    items = []
    for i, item in enumerate(value):
        converted = _item(f, item)
        if isinstance(converted, Declined):
            return converted.at("item", i, item)
        items.append(converted)
    if f.container == C_LIST:
        built = items
    elif f.container == C_SET:
        try:
            built = set(items)
        except Exception as e:
            return Declined(R.UNHASHABLE, exception=e)
    elif f.container == C_TUPLE:
        built = tuple(items)
    else:
        return Declined(R.CONTAINER_NOT_HANDLED)
    if f.min_items >= 0 or f.max_items >= 0:
        size = len(built)
        if 0 <= f.min_items and size < f.min_items:
            return Declined(R.MIN_ITEMS)
        if 0 <= f.max_items < size:
            return Declined(R.MAX_ITEMS)
    return built


def _length(f, n):
    if 0 <= f.min_length and n < f.min_length:
        return Declined(R.MIN_LENGTH)
    if 0 <= f.max_length < n:
        return Declined(R.MAX_LENGTH)
    return None


def _bounds(f, value):
    # Comparisons that raise surface, the converted value as the left operand.
    if f.min_value is not None and value < f.min_value:
        return Declined(R.MIN_VALUE)
    if f.max_value is not None and value > f.max_value:
        return Declined(R.MAX_VALUE)
    return None


def _checks(f, value):
    """The value when it meets the field's constraints, else Declined."""
    code = f.code
    failed = None
    if code == STR:
        failed = _length(f, len(value)) or _pattern(f, value)
    elif code in (INT, FLOAT):
        failed = _bounds(f, value) or _multiple(f, value)
    elif code == DECIMAL:
        failed = _bounds(f, value)
        if not failed and (f.max_digits >= 0 or f.decimal_places >= 0):
            failed = _digits(f, value.as_tuple())
    elif code == BYTES:
        failed = _length(f, len(value))
    elif code == CHOICE:
        failed = _membership(f.choices, value)
    return failed or value


def _pattern(f, value):
    if f.pattern is None:
        return None
    try:
        match = f.pattern.search(value)
    except Exception as e:  # not a pattern that can search this text
        return Declined(R.CONFIG_NOT_HANDLED, exception=e)
    return Declined(R.PATTERN) if match is None else None


def _multiple(f, value):
    if f.multiple_of is None:
        return None
    try:
        rest = value % f.multiple_of
    except Exception as e:
        return Declined(R.MULTIPLE_OF, exception=e)
    return Declined(R.MULTIPLE_OF) if rest else None  # a truth test that raises surfaces


def _digits(f, parts):
    if not isinstance(parts, tuple) or len(parts) != 3:
        return Declined(R.TYPE_NOT_HANDLED)
    if f.max_digits >= 0:
        if not isinstance(parts[1], tuple) or len(parts[1]) > f.max_digits:
            return Declined(R.MAX_DIGITS)
    if f.decimal_places >= 0:
        exponent = parts[2]
        if type(exponent) is not int or not INT64[0] <= exponent <= INT64[1]:
            return Declined(R.DECIMAL_PLACES)
        if (-exponent if exponent < 0 else 0) > f.decimal_places:
            return Declined(R.DECIMAL_PLACES)
    return None


def _membership(choices, value):
    """Set membership as the C API tests it: no retry of an unhashable set as a frozenset."""
    if choices is None:
        return Declined(R.CONFIG_MISSING)
    if not isinstance(choices, (set, frozenset)):
        return Declined(R.CONFIG_NOT_HANDLED)
    try:
        hash(value)
        base = set if isinstance(choices, set) else frozenset
        found = base.__contains__(choices, value)
    except Exception as e:
        return Declined(R.UNHASHABLE, exception=e)
    return None if found else Declined(R.CHOICES)
