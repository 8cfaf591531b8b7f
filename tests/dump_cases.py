"""dump_json's plans beside their Python description, and the comparison with the reference.

The reference serializer is the framework's own (demo/datalayer/serialize.py): a Spec carries the
`entries` it reads and the native FieldPlan built from the same fields.
"""

import sys
from pathlib import Path

from velmora import _dataengine as de

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "demo"))

from datalayer.serialize import dump_python, framework_default, iso_duration  # noqa: E402

T = de.TypeCode
C = de.ContainerKind

__all__ = ["Spec", "agree", "dump_python", "framework_default", "iso_duration", "reference"]


class Entry:
    __slots__ = ("name", "code", "container", "nested_plan")

    def __init__(self, name, code, container, nested_plan):
        self.name = name
        self.code = code
        self.container = container
        self.nested_plan = nested_plan


class Spec:
    """A plan's fields, as the reference reads them (`entries`) and as the engine has them
    (`native`)."""

    def __init__(self, *fields):
        self.entries = []
        self.native = de.FieldPlan()
        for f in fields:
            self.add(*f)

    def add(self, name, code=T.PASSTHROUGH, container=C.NONE, nested=None):
        self.entries.append(Entry(name, code, container, nested))
        self.native.add(
            name,
            code,
            container,
            0,
            None,
            None,
            None,
            -1,
            -1,
            nested_plan=None if nested is None else nested.native,
        )
        return self


def reference(spec, value):
    """("ok", bytes) from the reference, or ("raises", exception type)."""
    try:
        return "ok", dump_python(spec, value)
    except Exception as e:  # whatever the reference raises, dump_json must decline
        return "raises", type(e)


def agree(spec, value):
    """dump_json(value) beside the reference: the native bytes must be the reference's, and
    where the reference raises the native call must decline. Returns the native result."""
    got = spec.native.dump_json(value)
    kind, expected = reference(spec, value)
    if got is not None:
        assert kind == "ok", f"wrote {got!r} where the reference raises {expected.__name__}"
        assert got == expected, f"wrote {got!r}, the reference {expected!r}"
    return got
