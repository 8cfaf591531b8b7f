"""Input schemas and payload validation: fields, their Python coercion, and the FieldPlan."""

import json
import math
import uuid
from datetime import date, datetime
from decimal import Decimal

from velmora import _dataengine as de

from .text import ASCII_SPACE, from_iso

T = de.TypeCode
CK = de.ContainerKind
FF = de.FieldFlags

MISSING = object()


class ValidationError(Exception):
    def __init__(self, errors):
        super().__init__("; ".join(f"{path}: {message}" for path, message in errors))
        self.errors = errors


class Invalid(Exception):
    """One field's value is not acceptable; collected into a ValidationError."""


class Field:
    """One declared input field. `coerce` returns the accepted value or raises Invalid."""

    code = T.UNSUPPORTED

    def __init__(self, *, required=True, allow_null=False, default=MISSING):
        self.required = required
        self.allow_null = allow_null
        self.default = default
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def flags(self):
        flags = 0
        if self.default is not MISSING:
            flags |= FF.HAS_DEFAULT
        elif self.required:
            flags |= FF.REQUIRED
        if self.allow_null:
            flags |= FF.ALLOW_NULL
        return flags

    def plan_args(self):
        """Keyword arguments for FieldPlan.add beyond name, code, container and flags."""
        return {}

    def item_code(self):
        """The type code for this field as a container item; UNSUPPORTED when constraints or
        flags of its own would be lost there (native items get no checks besides conversion)."""
        own_flags = self.flags() & (FF.TRIM | FF.ALLOW_BLANK)
        return T.UNSUPPORTED if self.plan_args() or own_flags else self.code

    def coerce_item(self, value):
        return self.coerce(value)


def _finite(x):
    return not (math.isnan(x) or math.isinf(x))


def _bounds(field, value):
    if field.min_value is not None and value < field.min_value:
        raise Invalid(f"must be at least {field.min_value}")
    if field.max_value is not None and value > field.max_value:
        raise Invalid(f"must be at most {field.max_value}")


class Str(Field):
    code = T.STR

    def __init__(
        self, *, min_length=None, max_length=None, pattern=None, trim=False, allow_blank=False, **kw
    ):
        super().__init__(**kw)
        self.min_length, self.max_length = min_length, max_length
        self.pattern, self.trim, self.allow_blank = pattern, trim, allow_blank

    def flags(self):
        return (
            super().flags()
            | (FF.TRIM if self.trim else 0)
            | (FF.ALLOW_BLANK if self.allow_blank else 0)
        )

    def plan_args(self):
        args = {}
        if self.min_length is not None:
            args["min_length"] = self.min_length
        if self.max_length is not None:
            args["max_length"] = self.max_length
        if self.pattern is not None:
            args["pattern"] = self.pattern
        return args

    def coerce(self, value):
        if not isinstance(value, str):
            raise Invalid("must be text")
        value = str(value)
        if self.trim:
            value = value.strip(ASCII_SPACE)
        if not value and not self.allow_blank:
            raise Invalid("must not be blank")
        if self.min_length is not None and len(value) < self.min_length:
            raise Invalid(f"must have at least {self.min_length} characters")
        if self.max_length is not None and len(value) > self.max_length:
            raise Invalid(f"must have at most {self.max_length} characters")
        if self.pattern is not None and self.pattern.search(value) is None:
            raise Invalid("does not match the expected form")
        return value


class Int(Field):
    code = T.INT

    def __init__(self, *, min_value=None, max_value=None, multiple_of=None, **kw):
        super().__init__(**kw)
        self.min_value, self.max_value, self.multiple_of = min_value, max_value, multiple_of

    def plan_args(self):
        return {
            k: v
            for k, v in (
                ("min_value", self.min_value),
                ("max_value", self.max_value),
                ("multiple_of", self.multiple_of),
            )
            if v is not None
        }

    def coerce(self, value):
        if type(value) is bool:
            raise Invalid("must be an integer, not a boolean")
        if isinstance(value, int):
            value = int(value)
        elif type(value) is float:
            if not _finite(value) or not value.is_integer():
                raise Invalid("must be a whole number")
            value = int(value)
        elif type(value) is str:
            try:
                value = int(value)
            except ValueError:
                raise Invalid("must be an integer") from None
        else:
            raise Invalid("must be an integer")
        _bounds(self, value)
        if self.multiple_of is not None and value % self.multiple_of:
            raise Invalid(f"must be a multiple of {self.multiple_of}")
        return value


class Float(Field):
    code = T.FLOAT

    def __init__(self, *, min_value=None, max_value=None, **kw):
        super().__init__(**kw)
        self.min_value, self.max_value = min_value, max_value

    def plan_args(self):
        return {
            k: v
            for k, v in (("min_value", self.min_value), ("max_value", self.max_value))
            if v is not None
        }

    def coerce(self, value):
        if type(value) is bool:
            raise Invalid("must be a number, not a boolean")
        if type(value) in (float, int, str):
            try:
                value = float(value)
            except (ValueError, OverflowError):
                raise Invalid("must be a number") from None
        else:
            raise Invalid("must be a number")
        if not _finite(value):
            raise Invalid("must be finite")
        _bounds(self, value)
        return value


class Bool(Field):
    code = T.BOOL
    _TEXT = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}

    def coerce(self, value):
        if type(value) is bool:
            return value
        # Form posts send text; the native path takes only real booleans and leaves this here.
        if type(value) is str and value.lower() in self._TEXT:
            return self._TEXT[value.lower()]
        raise Invalid("must be true or false")


class _Temporal(Field):
    """A date or a date and time: the object itself, or its ISO text."""

    kind = date
    what = "date"

    def other(self, value):
        """The value for an input that is neither a `kind` nor text, or raises Invalid."""
        raise Invalid(f"must be a {self.what}")

    def coerce(self, value):
        try:
            parsed = from_iso(self.kind, value)
        except ValueError:
            raise Invalid(f"must be an ISO {self.what}") from None
        return parsed if parsed is not None else self.other(value)


class Date(_Temporal):
    code = T.DATE

    def other(self, value):
        if type(value) is datetime:
            return value.date()
        return super().other(value)


class DateTime(_Temporal):
    code = T.DATETIME
    kind = datetime
    what = "date and time"


class UUID(Field):
    code = T.UUID

    def coerce(self, value):
        if type(value) is uuid.UUID:
            return value
        if type(value) is str:
            try:
                return uuid.UUID(value)
            except ValueError:
                raise Invalid("must be a UUID") from None
        raise Invalid("must be a UUID")


class DecimalField(Field):
    code = T.DECIMAL

    def __init__(
        self, *, max_digits=None, decimal_places=None, min_value=None, max_value=None, **kw
    ):
        super().__init__(**kw)
        self.max_digits, self.decimal_places = max_digits, decimal_places
        self.min_value, self.max_value = min_value, max_value

    def plan_args(self):
        return {
            k: v
            for k, v in (
                ("max_digits", self.max_digits),
                ("decimal_places", self.decimal_places),
                ("min_value", self.min_value),
                ("max_value", self.max_value),
            )
            if v is not None
        }

    def coerce(self, value):
        if type(value) is Decimal:
            pass
        elif type(value) is bool:
            raise Invalid("must be a decimal number, not a boolean")
        elif type(value) in (str, int, float):
            try:
                value = Decimal(str(value) if type(value) is float else value)
            except ArithmeticError:
                raise Invalid("must be a decimal number") from None
            if not value.is_finite():
                raise Invalid("must be finite")
        else:
            raise Invalid("must be a decimal number")
        _bounds(self, value)
        if self.max_digits is not None or self.decimal_places is not None:
            _, digits, exponent = value.as_tuple()
            if self.max_digits is not None and len(digits) > self.max_digits:
                raise Invalid(f"must have at most {self.max_digits} digits")
            if self.decimal_places is not None:
                if type(exponent) is not int:
                    raise Invalid("must be finite")
                if max(0, -exponent) > self.decimal_places:
                    raise Invalid(f"must have at most {self.decimal_places} decimal places")
        return value


class Choice(Field):
    code = T.CHOICE

    def __init__(self, choices, **kw):
        super().__init__(**kw)
        self.choices = frozenset(choices)

    def plan_args(self):
        return {"choices": self.choices}

    def coerce(self, value):
        try:
            if value in self.choices:
                return value
        except TypeError:
            pass
        raise Invalid(f"must be one of {', '.join(sorted(map(str, self.choices)))}")


class Enum(Field):
    code = T.ENUM

    def __init__(self, enum_cls, **kw):
        super().__init__(**kw)
        self.enum_cls = enum_cls
        self.by_value = {m.value: m for m in enum_cls}
        self.by_name = dict(enum_cls.__members__)

    def plan_args(self):
        return {
            "enum_cls": self.enum_cls,
            "enum_by_value": self.by_value,
            "enum_by_name": self.by_name,
        }

    def coerce(self, value):
        if isinstance(value, self.enum_cls):
            return value
        try:
            return self.by_value[value]
        except (KeyError, TypeError):
            pass
        if type(value) is str and value in self.by_name:
            return self.by_name[value]
        raise Invalid(f"must be a {self.enum_cls.__name__}")


class Nested(Field):
    code = T.NESTED

    def __init__(self, schema, **kw):
        super().__init__(**kw)
        self.schema = schema

    def plan_args(self):
        return {"nested_plan": self.schema._plan}

    def item_code(self):
        return T.NESTED

    def coerce(self, value):
        if type(value) is not dict:
            raise Invalid("must be an object")
        return self.schema._validate_python(value)


class ListOf(Field):
    """A list of items of one field type; tuples are accepted and become lists."""

    def __init__(self, item, *, min_items=None, max_items=None, **kw):
        super().__init__(**kw)
        self.item, self.min_items, self.max_items = item, min_items, max_items
        self.code = item.item_code()

    def plan_args(self):
        args = {"container": CK.LIST}
        if self.min_items is not None:
            args["min_items"] = self.min_items
        if self.max_items is not None:
            args["max_items"] = self.max_items
        if isinstance(self.item, Nested):
            args["nested_plan"] = self.item.schema._plan
        return args

    def coerce(self, value):
        if type(value) not in (list, tuple):
            raise Invalid("must be a list")
        out = [self.item.coerce_item(v) for v in value]
        if self.min_items is not None and len(out) < self.min_items:
            raise Invalid(f"must have at least {self.min_items} items")
        if self.max_items is not None and len(out) > self.max_items:
            raise Invalid(f"must have at most {self.max_items} items")
        return out


class Schema:
    """Base of every input schema: subclasses declare `Field`s, compiled once into a FieldPlan."""

    _fields = ()
    _plan = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        fields = [v for v in vars(cls).values() if isinstance(v, Field)]
        cls._fields = tuple(fields)
        plan = de.FieldPlan()
        for f in fields:
            args = f.plan_args()
            container = args.pop("container", CK.NONE)
            default = None if f.default is MISSING else f.default
            plan.add(
                f.name,
                f.code,
                container,
                f.flags(),
                default,
                args.pop("min_value", None),
                args.pop("max_value", None),
                args.pop("min_length", -1),
                args.pop("max_length", -1),
                **args,
            )
        cls._plan = plan

    @classmethod
    def _validate_python(cls, payload):
        """The validated dict, or raises ValidationError listing every field in error."""
        out = {}
        errors = []
        for f in cls._fields:
            name = f.name
            if name not in payload:
                if f.default is not MISSING:
                    out[name] = f.default
                elif f.required:
                    errors.append((name, "is required"))
                elif f.allow_null:
                    out[name] = None
                continue
            value = payload[name]
            if value is None:
                if f.allow_null:
                    out[name] = None
                else:
                    errors.append((name, "may not be null"))
                continue
            try:
                out[name] = f.coerce(value)
            except Invalid as e:
                errors.append((name, str(e)))
            except ValidationError as e:
                errors.extend((f"{name}.{path}", msg) for path, msg in e.errors)
        if errors:
            raise ValidationError(errors)
        return out

    @classmethod
    def validate_python(cls, payload):
        if type(payload) is not dict:
            raise ValidationError([("", "must be an object")])
        return cls._validate_python(payload)

    @classmethod
    def field_plan(cls):
        """The schema's compiled `FieldPlan`, for its explain() and stats()."""
        return cls._plan

    @classmethod
    def validate_native(cls, payload):
        """The native plan's validated dict, or None when it declines the payload."""
        return cls._plan.execute(payload)

    @classmethod
    def validate_body(cls, body):
        """A request body (JSON text) validated natively, or None: then json.loads and
        validate_python decide."""
        return cls._plan.execute_json(body)

    @classmethod
    def validate_body_python(cls, body):
        """The Python path for a request body: json.loads, then the Python validator."""
        return cls.validate_python(json.loads(body))

    @classmethod
    def validate(cls, payload):
        """The validated dict (natively when the plan handles it); raises ValidationError."""
        out = cls._plan.execute(payload)
        return out if out is not None else cls.validate_python(payload)
