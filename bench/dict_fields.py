"""Request bodies whose fields are JSON objects keyed by the client: a DICT of 100 order lines
(each validated by the order's line plan) and a DICT of 1,000 ints.

The same schemas for msgspec are dict[str, LineDict] and dict[str, int] inside a TypedDict, the
like-for-like peer that also returns the validated data as dicts.
"""

import functools
import json
import random
from typing import Annotated, TypedDict, get_args

import order_lines
from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags
NESTED_LINES = 100
INTS = 1_000


@functools.cache
def nested_plan():
    """An order whose lines are keyed by line number: a DICT of NESTED lines."""
    order = de.FieldPlan()
    order_lines._add(order, "order_id", T.INT, flags=F.REQUIRED, min_value=1)
    order_lines._add(
        order, "lines", T.NESTED, C.DICT, F.REQUIRED, nested_plan=order_lines.line_plan()
    )
    return order


@functools.cache
def ints_plan():
    """Counters keyed by name: a DICT of INT."""
    plan = de.FieldPlan()
    order_lines._add(plan, "report_id", T.INT, flags=F.REQUIRED)
    order_lines._add(plan, "counts", T.INT, C.DICT, F.REQUIRED)
    return plan


def nested_document(lines=NESTED_LINES):
    """The order's first lines, keyed "L001", "L002", ...: compact JSON bytes."""
    listed = json.loads(order_lines.document(lines))["lines"]
    body = {"order_id": 90210, "lines": {f"L{i + 1:03d}": line for i, line in enumerate(listed)}}
    return json.dumps(body, separators=(",", ":")).encode()


def ints_document(count=INTS, seed=27):
    rng = random.Random(seed)
    counts = {f"metric.{i:04d}": rng.randrange(-(10**6), 10**9) for i in range(count)}
    return json.dumps({"report_id": 7, "counts": counts}, separators=(",", ":")).encode()


DOCUMENTS = {"nested": (nested_plan, nested_document), "ints": (ints_plan, ints_document)}


@functools.cache
def msgspec_types():
    """{"nested": TypedDict, "ints": TypedDict}, or None without msgspec."""
    types = order_lines.msgspec_types()
    if types is None:
        return None
    import msgspec

    # The order's TypedDict holds Annotated[list[LineDict], ...] under "lines".
    line_dict = get_args(get_args(types[1].__annotations__["lines"])[0])[0]

    class LinesByNumber(TypedDict):
        order_id: Annotated[int, msgspec.Meta(ge=1)]
        lines: dict[str, line_dict]

    class Counts(TypedDict):
        report_id: int
        counts: dict[str, int]

    return {"nested": LinesByNumber, "ints": Counts}
