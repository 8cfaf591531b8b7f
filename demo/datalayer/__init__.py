"""A small data layer of the kind the native engine is built for.

Models declare their columns (`models`) and schemas declare their input fields (`schemas`) once;
both are compiled into native plans at class-creation time. Every native call may decline
(return None), and then the pure-Python implementation does the work. The Python
implementation is also the reference: whatever the native path returns must equal what it gives
for the same input (`compare`). `text` holds the blank and ISO rules both paths share.
"""

from .compare import first_difference, instance_difference
from .models import (
    BooleanColumn,
    BytesColumn,
    Column,
    DateColumn,
    DateTimeColumn,
    DecimalColumn,
    FloatColumn,
    ForeignKey,
    IntegerColumn,
    JSONColumn,
    Model,
    RelatedNotLoaded,
    TextColumn,
    UUIDColumn,
    placeholder_calls,
)
from .schemas import (
    MISSING,
    UUID,
    Bool,
    Choice,
    Date,
    DateTime,
    DecimalField,
    Enum,
    Field,
    Float,
    Int,
    Invalid,
    ListOf,
    Nested,
    Schema,
    Str,
    ValidationError,
)
from .text import ASCII_SPACE, from_iso, is_blank

__all__ = [
    "ASCII_SPACE",
    "MISSING",
    "UUID",
    "Bool",
    "BooleanColumn",
    "BytesColumn",
    "Choice",
    "Column",
    "Date",
    "DateColumn",
    "DateTime",
    "DateTimeColumn",
    "DecimalColumn",
    "DecimalField",
    "Enum",
    "Field",
    "Float",
    "FloatColumn",
    "ForeignKey",
    "Int",
    "IntegerColumn",
    "Invalid",
    "JSONColumn",
    "ListOf",
    "Model",
    "Nested",
    "RelatedNotLoaded",
    "Schema",
    "Str",
    "TextColumn",
    "UUIDColumn",
    "ValidationError",
    "first_difference",
    "from_iso",
    "instance_difference",
    "is_blank",
    "placeholder_calls",
]
