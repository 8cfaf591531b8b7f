"""A framework's typed use of the engine: compile plans once, run them, fall back to Python.

mypy --strict checks this file against the installed stub; the tests also run it.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import TypeVar, cast

from velmora import _dataengine as de

M = TypeVar("M", bound="Model")
Row = dict[str, object]


class Model:
    _original_values: dict[str, object]


class Author(Model):
    id: int
    name: str


class Book(Model):
    id: int
    title: str
    author: RelatedNotLoaded


class RelatedNotLoaded:
    """Stands for a related instance that has not been fetched yet."""

    def __init__(self, pk: object, *, field_name: str, owner_model_name: str) -> None:
        self.pk = pk
        self.field_name = field_name
        self.owner_model_name = owner_model_name


def column_code(raw: int) -> de.TypeCodeValue:
    # A code kept in the framework's own tables is a plain int; the type that tells a code from
    # a container kind exists only in the stub, hence its name as a string.
    return cast("de.TypeCodeValue", raw)


def compile_rows(
    model: type[Model], columns: list[tuple[str, str, de.TypeCodeValue, int]]
) -> de.RowPlan:
    plan = de.RowPlan()
    plan.set_model(model, RelatedNotLoaded, model.__name__)
    for key, attr, code, flags in columns:
        plan.add(key, attr, code, flags)
    return plan


def hydrate(plan: de.RowPlan, rows: list[Row], slow: Callable[[list[Row]], list[M]]) -> list[M]:
    # The stub types the result as list[Any] | None: no cast once None is ruled out.
    fast = plan.execute(rows)
    if fast is None:
        return slow(rows)
    return fast


def compile_schema(nested: de.FieldPlan | None = None) -> de.FieldPlan:
    plan = de.FieldPlan()
    plan.add(
        "title",
        de.TypeCode.STR,
        de.ContainerKind.NONE,
        de.FieldFlags.REQUIRED | de.FieldFlags.TRIM,
        None,
        None,
        None,
        1,
        200,
        pattern=re.compile(r"\w"),
    )
    plan.add(
        "pages",
        de.TypeCode.INT,
        de.ContainerKind.NONE,
        de.FieldFlags.HAS_DEFAULT,
        0,
        1,
        None,
        -1,
        -1,
    )
    plan.add(
        "tags", de.TypeCode.STR, de.ContainerKind.LIST, 0, None, None, None, -1, -1, max_items=10
    )
    if nested is not None:
        plan.add(
            "author",
            de.TypeCode.NESTED,
            de.ContainerKind.NONE,
            de.FieldFlags.ALLOW_NULL,
            None,
            None,
            None,
            -1,
            -1,
            nested_plan=nested,
        )
    return plan


def validate(plan: de.FieldPlan, payload: Row, slow: Callable[[Row], Row]) -> Row:
    # dict[str, Any] | None: the validated dictionary, or None for the Python validator.
    fast = plan.execute(payload)
    return slow(payload) if fast is None else fast


def uuid_hex(text: str) -> str:
    # uuid.UUID | None: a UUID's attributes need no cast once None is ruled out.
    made = de.uuid_from_string(text)
    return made.hex if made is not None else str(de.convert(de.TypeCode.UUID, text))


def fell_back(plan: de.FieldPlan | de.RowPlan) -> int:
    # stats() is a TypedDict: each count is an int, declines by reason name.
    counts = plan.stats()
    assert (
        counts["calls"] == counts["handled"] + sum(counts["declined"].values()) + counts["raised"]
    )
    return sum(counts["declined"].values())


def main() -> list[Book]:
    def slow_books(rows: list[Row]) -> list[Book]:
        raise AssertionError("every row here is handled natively")

    plan = compile_rows(
        Book,
        [
            ("id", "id", de.TypeCode.INT, 0),
            ("title", "title", column_code(1), 0),
            ("author_id", "author", de.TypeCode.INT, de.ColumnFlags.FK_WRAP),
        ],
    )
    books = hydrate(plan, [{"id": 1, "title": "Dune", "author_id": 7}], slow_books)
    schema = compile_schema(compile_schema())
    valid = validate(schema, {"title": "Dune", "pages": "412"}, lambda payload: payload)
    assert valid == {"title": "Dune", "pages": 412, "author": None}
    assert uuid_hex("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d") == "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"
    assert fell_back(plan) == 0 and fell_back(schema) == 0
    de.noop()
    assert len(plan) == 3 and len(schema) == 4
    return books
