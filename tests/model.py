"""Pure-Python reference of the engine's conversions, hydration and validation.

Written from the documented rules, not from the native code, so that the differential fuzz tests
compare two independent readings of them. Each function reports the engine's three outcomes the
Python way: a value, DECLINE (the engine's None), or a raised exception.
"""

import datetime
import decimal
import json
import math
import uuid

DECLINE = type("Decline", (), {"__repr__": lambda self: "DECLINE"})()
_MISSING = object()

# Type codes and flags, spelled out here so that the model does not read them from the engine.
PASSTHROUGH, STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME = range(8)
DECIMAL, UUID, JSON, BYTES, DURATION, CHOICE, ENUM, NESTED = 8, 9, 10, 11, 14, 15, 17, 18
REQUIRED, ALLOW_NULL, HAS_DEFAULT, READ_ONLY, TRIM, ALLOW_BLANK = 1, 2, 4, 8, 16, 32
C_NONE, C_LIST, C_SET, C_TUPLE, C_DICT = range(5)
FK_WRAP = 1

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


def hydrate_value(code, value):
    """The hydrated value, or DECLINE for "not handled" (failures included)."""
    try:
        return _hydrate_value(code, value)
    except Exception:
        return DECLINE


def _hydrate_value(code, value):
    if code in (STR, INT, FLOAT, BYTES):
        return value
    if code == BOOL:
        return bool(value)
    if code in ISO:
        target, parser = ISO[code]
        if target in type(value).__mro__ or type(value) is not str:
            return value
        blank = ascii_blank(value)
        if blank:
            return None if blank == 1 else DECLINE
        return parser(value)
    if code == DECIMAL:
        if type(value) is str:
            blank = ascii_blank(value)
            if blank:
                return None if blank == 1 else DECLINE
        return decimal.Decimal(str(value))
    if code == UUID:
        if type(value) is uuid.UUID:
            return value
        if type(value) is not str:
            return DECLINE
        blank = ascii_blank(value)
        if blank:
            return None if blank == 1 else DECLINE
        try:
            fast = uuid_fast_path(value)
        except Exception:
            fast = None
        return fast if fast is not None else uuid.UUID(value)
    if code == JSON:
        if isinstance(value, (str, bytes)):
            try:
                return json.loads(value)
            except Exception:
                return value
        return value
    return DECLINE  # PASSTHROUGH, and every code the conversion does not know


# Hydration.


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
        """The list of instances, DECLINE, or the exception that must surface."""
        if type(rows) is not list:
            return DECLINE
        out = []
        for i in range(len(rows)):
            row = rows[i]
            if not isinstance(row, dict):
                return DECLINE
            if not self.bound:
                raise SystemError("no model bound")
            instance = self.model_new(self.model_cls)
            if isinstance(instance, type):
                return DECLINE  # a class's namespace is never written into
            own = object.__getattribute__(instance, "__dict__")  # AttributeError surfaces
            if self._fill(instance, own, row) is DECLINE:
                return DECLINE
            out.append(instance)
        return out

    def _fill(self, instance, own, row):
        snapshot = {}
        try:
            for key, attr, code, flags in self.columns:
                raw = dict.get(row, key, _MISSING)  # the row's own storage, no __missing__
                if raw is _MISSING:
                    return DECLINE
                value = None
                if raw is not None:
                    value = hydrate_value(code, raw)
                    if value is DECLINE:
                        return DECLINE
                    if flags & FK_WRAP:
                        value = self.related(
                            value, field_name=attr, owner_model_name=self.model_name
                        )
                own[attr] = value
                snapshot[attr] = value
            instance._original_values = snapshot
        except Exception:
            return DECLINE
        return None


# Validation.


class Field:
    """One field as the framework hands it to FieldPlan.add, by keyword."""

    def __init__(self, name, code, container, flags, default_value, min_value, max_value,
                 min_length, max_length, multiple_of=None, choices=None, enum_cls=None,
                 enum_by_value=None, enum_by_name=None, min_items=-1, max_items=-1,
                 max_digits=-1, decimal_places=-1, pattern=None, nested_plan=None, max_keys=-1):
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
        """The validated dict, DECLINE, or the exception that must surface."""
        if type(payload) is not dict:
            return DECLINE
        result = {}
        for f in self.fields:
            value = payload.get(f.name, _MISSING)  # hashing and equality errors surface
            if value is _MISSING:
                if f.flags & HAS_DEFAULT:
                    result[f.name] = f.default_value
                elif f.flags & REQUIRED:
                    return DECLINE
                elif f.flags & ALLOW_NULL:
                    result[f.name] = None
                continue
            if value is None:
                if not f.flags & ALLOW_NULL:
                    return DECLINE
                result[f.name] = None
                continue
            if f.container != C_NONE:
                value = _container(f, value)
            else:
                value = _scalar(f, value)
                if value is not DECLINE:
                    value = _checks(f, value)
            if value is DECLINE:
                return DECLINE
            result[f.name] = value
        return result


def _finite(x):
    return math.isfinite(x)


def coerce_str(value, flags):
    if type(value) is not str:
        return DECLINE
    if flags & TRIM:
        if not value.isascii():
            return DECLINE
        if value and (value[0] in EDGE_WHITESPACE or value[-1] in EDGE_WHITESPACE):
            return DECLINE
        if value:
            return value
    if not value:
        return value if flags & ALLOW_BLANK else DECLINE
    return value


def coerce_int(value):
    t = type(value)
    if t is int:
        return value
    if t is float:
        if not _finite(value) or math.modf(value)[0] != 0.0:
            return DECLINE
        return int(value)
    if t is str:
        try:
            return int(value)
        except Exception:
            return DECLINE
    return DECLINE


def coerce_float(value):
    t = type(value)
    if t is float:
        return value if _finite(value) else DECLINE
    if t is str or t is int:
        try:
            out = float(value)
        except Exception:
            return DECLINE
        return out if _finite(out) else DECLINE
    return DECLINE


def coerce_iso(value, code):
    target, parser = ISO[code]
    if type(value) is target:
        return value
    if type(value) is not str:
        return DECLINE
    try:
        out = parser(value)
    except Exception:
        return DECLINE
    return out if type(out) is target else DECLINE


def coerce_uuid(value):
    if type(value) is uuid.UUID:
        return value
    if type(value) is not str:
        return DECLINE
    try:
        out = uuid_fast_path(value)
    except Exception:
        return DECLINE
    return DECLINE if out is None else out


def coerce_decimal(value):
    if type(value) is decimal.Decimal:
        return value
    if type(value) is not str and type(value) is not int:
        return DECLINE
    try:
        out = decimal.Decimal(value)
    except Exception:
        return DECLINE
    return out if out.is_finite() else DECLINE


def coerce_bytes(value):
    if type(value) is bytes:
        return value
    if type(value) is bytearray:
        return bytes(value)
    return DECLINE


def coerce_duration(value):
    t = type(value)
    if t is datetime.timedelta:
        return value
    if t is not int and not (t is float and _finite(value)):
        return DECLINE
    try:
        return datetime.timedelta(seconds=value)
    except Exception:
        return DECLINE


def _direct_get(mapping, key):
    """A plain dictionary lookup: no overridden item access, no __missing__.

    _MISSING when the key is absent, DECLINE when the lookup raised (a mapping that is not a
    dict, an unhashable key).
    """
    if not isinstance(mapping, dict):
        return DECLINE
    try:
        return dict.get(mapping, key, _MISSING)
    except Exception:
        return DECLINE


def coerce_enum(f, value):
    if isinstance(value, f.enum_cls):  # an instance check that raises surfaces
        return value
    out = _direct_get(f.enum_by_value, value)
    if out is _MISSING and type(value) is str:
        out = _direct_get(f.enum_by_name, value)
    return DECLINE if out is _MISSING else out


def _nested(f, value):
    if type(value) is not dict:
        return DECLINE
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
        return value if type(value) is bool else DECLINE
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
    return DECLINE  # PASSTHROUGH, JSON and codes without a rule


def _item(f, value):
    code = f.code
    if code == PASSTHROUGH:
        return value
    if code == STR:
        return coerce_str(value, 0)
    if code in (INT, FLOAT, BOOL, DATE, DATETIME, TIME, UUID, NESTED):
        return _scalar(f, value)
    return DECLINE


def _container(f, value):
    if f.container == C_DICT:
        if type(value) is not dict:
            return DECLINE
        if f.max_keys >= 0 and len(value) > f.max_keys:
            return DECLINE
        out = {}
        for k, item in value.items():
            if type(k) is not str:
                return DECLINE
            item = _item(f, item)
            if item is DECLINE:
                return DECLINE
            out[k] = item
        return out
    if type(value) is not list and type(value) is not tuple:
        return DECLINE
    items = []
    for item in value:
        item = _item(f, item)
        if item is DECLINE:
            return DECLINE
        items.append(item)
    if f.container == C_LIST:
        built = items
    elif f.container == C_SET:
        try:
            built = set(items)
        except Exception:
            return DECLINE
    elif f.container == C_TUPLE:
        built = tuple(items)
    else:
        return DECLINE
    if f.min_items >= 0 or f.max_items >= 0:
        size = len(built)
        if 0 <= f.min_items and size < f.min_items:
            return DECLINE
        if 0 <= f.max_items < size:
            return DECLINE
    return built


def _length_ok(f, n):
    return not (0 <= f.min_length and n < f.min_length) and not (0 <= f.max_length < n)


def _bounds_ok(f, value):
    # Comparisons that raise surface, the converted value as the left operand.
    if f.min_value is not None and value < f.min_value:
        return False
    if f.max_value is not None and value > f.max_value:
        return False
    return True


def _checks(f, value):
    code = f.code
    if code == STR:
        if not _length_ok(f, len(value)):
            return DECLINE
        if f.pattern is not None:
            try:
                match = f.pattern.search(value)
            except Exception:
                return DECLINE
            if match is None:
                return DECLINE
    elif code in (INT, FLOAT):
        if not _bounds_ok(f, value):
            return DECLINE
        if f.multiple_of is not None:
            try:
                rest = value % f.multiple_of
            except Exception:
                return DECLINE
            if rest:  # a truth test that raises surfaces
                return DECLINE
    elif code == DECIMAL:
        if not _bounds_ok(f, value):
            return DECLINE
        if f.max_digits >= 0 or f.decimal_places >= 0:
            if not _digits_ok(f, value.as_tuple()):
                return DECLINE
    elif code == BYTES:
        if not _length_ok(f, len(value)):
            return DECLINE
    elif code == CHOICE:
        if not _contains(f.choices, value):
            return DECLINE
    return value


def _digits_ok(f, parts):
    if not isinstance(parts, tuple) or len(parts) != 3:
        return False
    if f.max_digits >= 0:
        if not isinstance(parts[1], tuple) or len(parts[1]) > f.max_digits:
            return False
    if f.decimal_places >= 0:
        exponent = parts[2]
        if type(exponent) is not int or not INT64[0] <= exponent <= INT64[1]:
            return False
        if (-exponent if exponent < 0 else 0) > f.decimal_places:
            return False
    return True


def _contains(choices, value):
    """Set membership as the C API tests it: no retry of an unhashable set as a frozenset."""
    if not isinstance(choices, (set, frozenset)):
        return False
    try:
        hash(value)
        base = set if isinstance(choices, set) else frozenset
        return base.__contains__(choices, value)
    except Exception:
        return False
