"""Models and row hydration: columns, the foreign-key placeholder, and the Python loops."""

import contextlib
import contextvars
import json
import uuid
from datetime import date, datetime
from decimal import Decimal

from velmora import _dataengine as de

from .text import from_iso, is_blank

T = de.TypeCode
CF = de.ColumnFlags


# The log of the placeholder calls made in the current `placeholder_calls()` block, if any.
_CALLS = contextvars.ContextVar("velmora_placeholder_calls", default=None)


@contextlib.contextmanager
def placeholder_calls():
    """A list that gets the arguments of every placeholder made inside the block, in order:
    two hydration paths run in two such blocks can be shown to make the same calls."""
    log = []
    token = _CALLS.set(log)
    try:
        yield log
    finally:
        _CALLS.reset(token)


class RelatedNotLoaded:
    """Stands in for a related object that has not been fetched; it knows the key to fetch it by."""

    def __init__(self, pk, *, field_name, owner_model_name):
        self.pk = pk
        self.field_name = field_name
        self.owner_model_name = owner_model_name
        log = _CALLS.get()
        if log is not None:
            log.append((pk, field_name, owner_model_name))

    def __eq__(self, other):
        if type(other) is not RelatedNotLoaded:
            return NotImplemented
        return (self.pk, self.field_name, self.owner_model_name) == (
            other.pk,
            other.field_name,
            other.owner_model_name,
        )

    def __hash__(self):
        return hash((self.pk, self.field_name, self.owner_model_name))

    def __repr__(self):
        return f"<{self.owner_model_name}.{self.field_name} not loaded: pk={self.pk!r}>"


class Column:
    """One database column of a model. `convert` converts a raw value that is not None."""

    code = T.PASSTHROUGH
    convert = None  # None: the raw value is used as it is

    def __init__(self, column=None, *, null=False):
        self.column = column
        self.null = null
        self.attr = None

    def __set_name__(self, owner, name):
        self.attr = name
        if self.column is None:
            self.column = name

    def flags(self):
        return CF.NULLABLE if self.null else 0


class IntegerColumn(Column):
    code = T.INT


class TextColumn(Column):
    code = T.STR


class FloatColumn(Column):
    code = T.FLOAT


def _from_iso_text(cls):
    """The converter of a `cls` column: ISO text parsed, blank text NULL. The driver's own objects,
    and anything that is not text, are kept as they come."""

    def convert(raw):
        if type(raw) is not str:
            return raw
        return None if is_blank(raw) else from_iso(cls, raw)

    return convert


class DateTimeColumn(Column):
    code = T.DATETIME
    convert = staticmethod(_from_iso_text(datetime))


class DateColumn(Column):
    code = T.DATE
    convert = staticmethod(_from_iso_text(date))


class BooleanColumn(Column):
    """Any value by its truth: a driver hands over True and False (or 1 and 0)."""

    code = T.BOOL
    convert = bool


class BytesColumn(Column):
    code = T.BYTES


def _to_decimal(raw):
    if type(raw) is str and is_blank(raw):
        return None
    # Through the text form, so a float column value keeps the digits the database showed.
    return Decimal(str(raw))


class DecimalColumn(Column):
    code = T.DECIMAL
    convert = staticmethod(_to_decimal)


def _to_uuid(raw):
    if type(raw) is uuid.UUID:
        return raw
    if type(raw) is str and is_blank(raw):
        return None
    return uuid.UUID(str(raw))


class UUIDColumn(Column):
    code = T.UUID
    convert = staticmethod(_to_uuid)


def _to_json(raw):
    if isinstance(raw, (str, bytes)):
        try:
            return json.loads(raw)
        except (ValueError, RecursionError):
            # Text that is not JSON is kept as it was stored.
            return raw
    return raw


class JSONColumn(Column):
    code = T.JSON
    convert = staticmethod(_to_json)


class ForeignKey(Column):
    """A column holding another model's key; the attribute gets a `RelatedNotLoaded` for it."""

    def __init__(self, to, column=None, *, null=False):
        super().__init__(column, null=null)
        self.to = to
        self.code = T.INT

    def __set_name__(self, owner, name):
        super().__set_name__(owner, name)
        if self.column == name:
            self.column = name + "_id"

    def flags(self):
        return super().flags() | CF.FK_WRAP


def hydrate_rows(rows, cls, columns, model_name, placeholder=RelatedNotLoaded):
    """The framework's hydration loop. columns: (key, attr, converter or None, wrapped) each."""
    new = cls.__new__
    out = []
    for row in rows:
        obj = new(cls)
        values = obj.__dict__
        snapshot = {}
        for key, attr, convert, fk in columns:
            value = row[key]
            if value is not None:
                if convert is not None:
                    value = convert(value)
                if fk:
                    value = placeholder(value, field_name=attr, owner_model_name=model_name)
            values[attr] = value
            snapshot[attr] = value
        obj._original_values = snapshot
        out.append(obj)
    return out


def hydrate_tuple_rows(rows, cls, columns, model_name, placeholder=RelatedNotLoaded):
    """The same loop over rows as the driver returns them: item i is the value of column i."""
    new = cls.__new__
    out = []
    for row in rows:
        obj = new(cls)
        values = obj.__dict__
        snapshot = {}
        for value, (_key, attr, convert, fk) in zip(row, columns, strict=True):
            if value is not None:
                if convert is not None:
                    value = convert(value)
                if fk:
                    value = placeholder(value, field_name=attr, owner_model_name=model_name)
            values[attr] = value
            snapshot[attr] = value
        obj._original_values = snapshot
        out.append(obj)
    return out


class Model:
    """Base of every model: subclasses declare `Column`s; instances carry `_original_values`."""

    _columns = ()
    _row_plan = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        columns = [v for v in vars(cls).values() if isinstance(v, Column)]
        for column in columns:
            delattr(cls, column.attr)  # instances keep their values in __dict__
        cls._columns = tuple(columns)
        cls.table = getattr(cls, "table", None) or cls.__name__.lower() + "s"
        # The plan and the class refer to each other; the collector frees both together.
        plan = de.RowPlan()
        plan.set_model(cls, RelatedNotLoaded, cls.__name__)
        for column in columns:
            plan.add(column.column, column.attr, column.code, column.flags())
        cls._row_plan = plan
        # What the Python loop needs per column, prepared once.
        cls._hydration = tuple(
            (c.column, c.attr, c.convert, isinstance(c, ForeignKey)) for c in columns
        )

    def __init__(self, **values):
        for column in self._columns:
            setattr(self, column.attr, values.pop(column.attr, None))
        if values:
            raise TypeError(f"unknown fields for {type(self).__name__}: {', '.join(values)}")
        self._original_values = {}

    @classmethod
    def column_names(cls):
        """The columns' keys in the plan's order: the order to SELECT them in for tuple rows."""
        return [c.column for c in cls._columns]

    @classmethod
    def column_codes(cls):
        """The columns' type codes in the plan's order."""
        return [c.code for c in cls._columns]

    @classmethod
    def row_plan(cls):
        """The model's compiled `RowPlan`, for its explain() and stats()."""
        return cls._row_plan

    @classmethod
    def dict_rows(cls, rows):
        """Tuple rows (in `column_names()` order) as the dict rows the Python path reads."""
        keys = cls.column_names()
        return [dict(zip(keys, row)) for row in rows]

    @classmethod
    def hydrate_native(cls, rows):
        """The native plan's instances for dict rows, or None when it declines the batch."""
        return cls._row_plan.execute(rows)

    @classmethod
    def hydrate_native_tuples(cls, rows):
        """The native plan's instances for tuple rows, or None when it declines the batch."""
        return cls._row_plan.execute_tuples(rows)

    @classmethod
    def hydrate_python(cls, rows):
        """The framework's own loop: one instance per row, values in __dict__ and in a snapshot."""
        return hydrate_rows(rows, cls, cls._hydration, cls.__name__)

    @classmethod
    def hydrate_python_tuples(cls, rows):
        """The framework's loop over tuple rows."""
        return hydrate_tuple_rows(rows, cls, cls._hydration, cls.__name__)

    @classmethod
    def hydrate(cls, rows):
        """Instances for dict rows, natively when the plan handles the batch."""
        objs = cls._row_plan.execute(rows)
        return objs if objs is not None else cls.hydrate_python(rows)

    @classmethod
    def hydrate_tuples(cls, rows):
        """Instances for tuple rows (in `column_names()` order), natively when the plan handles
        the batch; otherwise the Python path on the same rows as dicts."""
        objs = cls._row_plan.execute_tuples(rows)
        return objs if objs is not None else cls.hydrate_python(cls.dict_rows(rows))

    def changed_fields(self):
        return [
            c.attr
            for c in self._columns
            if self.__dict__.get(c.attr) != self._original_values.get(c.attr)
        ]
