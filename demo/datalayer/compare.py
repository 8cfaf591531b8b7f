"""Comparing the native results with the Python path's, more strictly than == does."""

import math
import uuid
from decimal import Decimal

from .models import Model, RelatedNotLoaded

# Types whose == between two objects of exactly that type already tells them apart: items of
# these skip the full comparison (which also compares reprs).
EXACT = frozenset({str, int, bool, bytes, type(None), uuid.UUID})


def _same_at_a_glance(x, y):
    return x is y or (type(x) is type(y) and type(x) in EXACT and x == y)


def first_difference(a, b, path="value"):
    """A description of the first place where a and b differ, or None when they are the same.

    Stricter than ==: 1, 1.0 and True differ here, as do Decimal('1.5') and Decimal('1.50'),
    datetimes in different zones, and dicts with the same items in another order.
    """
    if a is b:
        return None
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} {a!r} != {type(b).__name__} {b!r}"
    if type(a) is dict:
        if list(a) != list(b):
            return f"{path}: keys {list(a)} != {list(b)}"
        for k, x in a.items():
            y = b[k]
            if not _same_at_a_glance(x, y):
                d = first_difference(x, y, f"{path}[{k!r}]")
                if d:
                    return d
        return None
    if type(a) in (list, tuple):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            if _same_at_a_glance(x, y):
                continue
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    if type(a) in (set, frozenset):
        return None if a == b else f"{path}: {a!r} != {b!r}"
    if type(a) is float and math.isnan(a) and math.isnan(b):
        return None
    if type(a) is Decimal and a.is_nan() and b.is_nan():  # NaN != NaN; their forms must agree
        return None if repr(a) == repr(b) else f"{path}: {a!r} != {b!r}"
    if isinstance(a, (Model, RelatedNotLoaded)):
        return first_difference(vars(a), vars(b), f"{path}.__dict__")
    if a != b or repr(a) != repr(b):
        return f"{path}: {a!r} != {b!r}"
    return None


def instance_difference(native, python, where="instance"):
    """Where a natively hydrated instance differs from the Python one, or None."""
    d = first_difference(native, python, where)
    if d:
        return d
    snapshot = native.__dict__.get("_original_values")
    if type(snapshot) is not dict:
        return f"{where}: _original_values is {snapshot!r}"
    for attr, value in snapshot.items():
        if native.__dict__.get(attr) is not value:
            return f"{where}: {attr!r} in __dict__ is not the object in _original_values"
    return None
