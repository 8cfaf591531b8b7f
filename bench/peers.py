"""The peers' side of the benchmarks, each defined once: Django models for the hydration tables,
pydantic-core and msgspec schemas for the demo's submission.

Every function returns None when its package is not installed (the benchmark extras: django,
pydantic-core, msgspec).
"""

import datetime as dt
import functools
import importlib
import uuid
from decimal import Decimal
from typing import Annotated, Literal, TypedDict

from velmora import _dataengine as de

T = de.TypeCode


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


# --------------------------------------------------------------------------------------------
# Hydration: Django's converters plus Model.from_db


@functools.cache
def _django():
    django = optional("django")
    if django is None:
        return None
    from django.conf import settings

    if not settings.configured:
        # An in-memory database that is never opened: only the model layer is exercised.
        settings.configure(
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=[],
            USE_TZ=False,
        )
        django.setup()
    return django


def _django_field(models, code, flags, author):
    null = bool(flags & de.ColumnFlags.NULLABLE)
    if flags & de.ColumnFlags.FK_WRAP:
        return models.ForeignKey(author, on_delete=models.CASCADE, null=null)
    if code == T.INT:
        return models.IntegerField(null=null)
    if code == T.STR:
        return models.CharField(max_length=200, null=null)
    if code == T.DATETIME:
        return models.DateTimeField(null=null)
    if code == T.DECIMAL:
        return models.DecimalField(max_digits=8, decimal_places=2, null=null)
    if code == T.UUID:
        return models.UUIDField(null=null)
    if code == T.JSON:
        return models.JSONField(null=null)
    raise ValueError(f"no Django field for type code {code}")


@functools.cache
def django_hydrator(name, columns):
    """(row keys, hydrate(tuples)) doing what Django's model iterable does per row for a table
    of these columns ((key, attr, code, flags) each), or None when Django is not installed.

    The key order is Django's (its automatic primary key first); the rows are handed over as
    tuples in that order, as a database cursor gives them."""
    if _django() is None:
        return None
    from django.db import connections, models

    meta = type("Meta", (), {"app_label": "velmora_bench"})
    author = type(
        "DjAuthor" + name,
        (models.Model,),
        {"__module__": __name__, "name": models.CharField(max_length=100), "Meta": meta},
    )
    attrs = {"__module__": __name__, "Meta": meta}
    for _key, attr, code, flags in columns:
        if attr != "id":  # Django's own automatic primary key
            attrs[attr] = _django_field(models, code, flags, author)
    model = type("Dj" + name, (models.Model,), attrs)

    connection = connections["default"]
    fields = model._meta.concrete_fields
    names = [f.attname for f in fields]
    converters = []
    for pos, f in enumerate(fields):
        col = f.get_col(model._meta.db_table)
        if isinstance(f, models.DecimalField):
            # The SQLite backend's decimal converter expects floats; this text goes through the
            # field's own parser, as a backend storing decimals as text does it.
            convs = [lambda v, _e, _c, f=f: None if v is None else f.to_python(v)]
        else:
            convs = connection.ops.get_db_converters(col) + f.get_db_converters(connection)
        if convs:
            converters.append((pos, convs, col))
    from_db = model.from_db

    def hydrate(rows):
        out = []
        for row in rows:
            if converters:
                row = list(row)
                for pos, convs, col in converters:
                    value = row[pos]
                    for convert in convs:
                        value = convert(value, col, connection)
                    row[pos] = value
            out.append(from_db("default", names, row))
        return out

    return names, hydrate


# --------------------------------------------------------------------------------------------
# Validation of the demo's submission (catalogue.BookSubmission)


@functools.cache
def pydantic_validator():
    """pydantic-core's SchemaValidator of a typed-dict schema equal to the demo's submission."""
    pydantic_core = optional("pydantic_core")
    if pydantic_core is None:
        return None
    from catalogue import EMAIL, GENRES, Format

    cs = pydantic_core.core_schema
    author = cs.typed_dict_schema(
        {
            "name": cs.typed_dict_field(
                cs.str_schema(min_length=1, max_length=100, strip_whitespace=True)
            ),
            "email": cs.typed_dict_field(cs.str_schema(max_length=200, pattern=EMAIL.pattern)),
            "born": cs.typed_dict_field(
                cs.nullable_schema(cs.int_schema(ge=1000, le=2100)), required=False
            ),
        }
    )
    book = cs.typed_dict_schema(
        {
            "title": cs.typed_dict_field(cs.str_schema(min_length=1, max_length=200)),
            "subtitle": cs.typed_dict_field(
                cs.nullable_schema(cs.str_schema(max_length=200)), required=False
            ),
            "pages": cs.typed_dict_field(cs.int_schema(ge=1, le=5000)),
            "rating": cs.typed_dict_field(cs.float_schema(ge=0, le=5)),
            "in_print": cs.typed_dict_field(cs.with_default_schema(cs.bool_schema(), default=True)),
            "published": cs.typed_dict_field(cs.date_schema()),
            "received_at": cs.typed_dict_field(cs.datetime_schema()),
            "ref": cs.typed_dict_field(cs.uuid_schema()),
            "price": cs.typed_dict_field(
                cs.decimal_schema(max_digits=8, decimal_places=2, ge=Decimal(0))
            ),
            "genre": cs.typed_dict_field(cs.literal_schema(sorted(GENRES))),
            "format": cs.typed_dict_field(cs.enum_schema(Format, list(Format), sub_type="str")),
            "tags": cs.typed_dict_field(cs.list_schema(cs.int_schema(), max_length=10)),
            "author": cs.typed_dict_field(author),
        }
    )
    return pydantic_core.SchemaValidator(book), pydantic_core.ValidationError


@functools.cache
def msgspec_types():
    """(Struct type, TypedDict type, ValidationError) for msgspec.convert, both from one field
    table equal to the demo's submission; msgspec has no digit, place or bound constraints for
    decimals, so it checks those three fewer."""
    msgspec = optional("msgspec")
    if msgspec is None:
        return None
    from catalogue import EMAIL, GENRES, Format

    M = msgspec.Meta
    # (name, type, default); fields with a default may be absent from the payload.
    author = [
        ("name", Annotated[str, M(min_length=1, max_length=100)]),
        ("email", Annotated[str, M(max_length=200, pattern=EMAIL.pattern)]),
        ("born", Annotated[int, M(ge=1000, le=2100)] | None, None),
    ]
    genres = Literal[tuple(sorted(GENRES))]

    def book(author_type):
        return [
            ("title", Annotated[str, M(min_length=1, max_length=200)]),
            ("subtitle", Annotated[str, M(max_length=200)] | None, None),
            ("pages", Annotated[int, M(ge=1, le=5000)]),
            ("rating", Annotated[float, M(ge=0, le=5)]),
            ("in_print", bool, True),
            ("published", dt.date),
            ("received_at", dt.datetime),
            ("ref", uuid.UUID),
            ("price", Decimal),
            ("genre", genres),
            ("format", Format),
            ("tags", Annotated[list[int], M(max_length=10)]),
            ("author", author_type),
        ]

    def typed_dict(name, fields):
        # The payloads benchmarked carry every field, so no field needs to be marked optional.
        return TypedDict(name, {f[0]: f[1] for f in fields})

    author_struct = msgspec.defstruct("AuthorStruct", author, kw_only=True)
    book_struct = msgspec.defstruct("BookStruct", book(author_struct), kw_only=True)
    book_dict = typed_dict("BookDict", book(typed_dict("AuthorDict", author)))
    return book_struct, book_dict, msgspec.ValidationError


def struct_as_dict(value):
    """A msgspec Struct (nested ones included) as the dict that a validator returns."""
    import msgspec

    if isinstance(value, msgspec.Struct):
        return {k: struct_as_dict(v) for k, v in msgspec.structs.asdict(value).items()}
    return value
