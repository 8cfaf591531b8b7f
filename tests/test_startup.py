"""Start-up in a fresh interpreter: failed standard-library lookups, the one-time cache fill,
re-imports and sub-interpreters."""

import pytest
from helpers import assert_runs_clean

# Runs a setup that breaks the standard library, imports the module and checks the failure;
# then repairs the standard library and checks that a new import fills the cache from scratch.
FAILED_IMPORT = """
import sys, datetime, decimal, json, uuid
originals = {
    (datetime, "date"): datetime.date,
    (datetime, "datetime"): datetime.datetime,
    (datetime, "time"): datetime.time,
    (datetime, "timedelta"): datetime.timedelta,
    (decimal, "Decimal"): decimal.Decimal,
    (json, "loads"): json.loads,
    (uuid, "UUID"): uuid.UUID,
    (uuid, "SafeUUID"): uuid.SafeUUID,
}
saved_modules = dict(sys.modules)

@SETUP@

try:
    import velmora._dataengine
except ImportError as e:
    assert type(e) is ImportError, type(e)
    assert str(e) == "Encountered an error while initializing the extension.", str(e)
    cause = e.__cause__
    assert type(cause) is @CAUSE_TYPE@, repr(cause)
    expected = @CAUSE_MESSAGE@
    assert expected is None or str(cause) == expected, str(cause)
    assert e.__context__ is cause
else:
    raise AssertionError("import succeeded")
assert "velmora._dataengine" not in sys.modules

for (mod, name), value in originals.items():
    setattr(mod, name, value)
sys.modules.update(saved_modules)

from velmora import _dataengine as de
assert type(de.uuid_from_string("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d")) is uuid.UUID
assert de.convert(9, "uuid:0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d") == uuid.UUID(
    int=0x0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d)
assert de.uuid_from_string("0" * 32).is_safe is uuid.SafeUUID.unknown
assert type(de.convert(5, "2024-02-29")) is datetime.date
assert type(de.convert(6, "2024-02-29T10:00")) is datetime.datetime
assert type(de.convert(7, "10:00")) is datetime.time
assert type(de.convert(8, "1.5")) is decimal.Decimal
assert de.convert(10, "[1]") == [1]
"""


def fake(name, body="pass"):
    return f"class {name}:\n    {body}\n"


FAILURES = [
    (
        "uuid-UUID-function",
        "uuid.UUID = lambda *a, **k: None",
        "TypeError",
        "uuid.UUID is not a type",
    ),
    ("uuid-UUID-instance", "uuid.UUID = object()", "TypeError", "uuid.UUID is not a type"),
    (
        "uuid-UUID-plain-int-attributes",
        fake("Fake", "int = 1; is_safe = 2") + "uuid.UUID = Fake",
        "TypeError",
        "uuid.UUID slots are not settable data descriptors",
    ),
    (
        "uuid-UUID-int-not-settable",
        fake("Fake", "__slots__ = ('is_safe',); int = 1") + "uuid.UUID = Fake",
        "TypeError",
        "uuid.UUID slots are not settable data descriptors",
    ),
    (
        "uuid-UUID-is_safe-not-settable",
        fake("Fake", "__slots__ = ('int',)\n    def is_safe(self): pass") + "uuid.UUID = Fake",
        "TypeError",
        "uuid.UUID slots are not settable data descriptors",
    ),
    (
        "uuid-UUID-lacks-is_safe",
        fake("Fake", "__slots__ = ('int',)") + "uuid.UUID = Fake",
        "AttributeError",
        None,
    ),
    (
        "uuid-UUID-lacks-int",
        fake("Fake", "__slots__ = ('is_safe',)") + "uuid.UUID = Fake",
        "AttributeError",
        None,
    ),
    ("uuid-UUID-missing", "del uuid.UUID", "AttributeError", None),
    ("uuid-SafeUUID-missing", "del uuid.SafeUUID", "AttributeError", None),
    (
        "uuid-SafeUUID-lacks-unknown",
        fake("Fake") + "uuid.SafeUUID = Fake",
        "AttributeError",
        None,
    ),
    (
        "datetime-date-lacks-fromisoformat",
        fake("Fake") + "datetime.date = Fake",
        "AttributeError",
        None,
    ),
    (
        "datetime-datetime-lacks-fromisoformat",
        fake("Fake") + "datetime.datetime = Fake",
        "AttributeError",
        None,
    ),
    (
        "datetime-time-lacks-fromisoformat",
        fake("Fake") + "datetime.time = Fake",
        "AttributeError",
        None,
    ),
    (
        "datetime-timedelta-function",
        "datetime.timedelta = lambda *a: None",
        "TypeError",
        "datetime.timedelta is not a type",
    ),
    ("decimal-Decimal-missing", "del decimal.Decimal", "AttributeError", None),
    ("json-loads-missing", "del json.loads", "AttributeError", None),
    ("json-not-importable", "sys.modules['json'] = None", "ModuleNotFoundError", None),
    ("uuid-not-importable", "sys.modules['uuid'] = None", "ModuleNotFoundError", None),
]


@pytest.mark.parametrize(
    "setup, cause_type, cause_message",
    [f[1:] for f in FAILURES],
    ids=[f[0] for f in FAILURES],
)
def test_failed_lookup_fails_the_import_and_a_later_import_recovers(
    setup, cause_type, cause_message
):
    code = (
        FAILED_IMPORT.replace("@SETUP@", setup)
        .replace("@CAUSE_TYPE@", cause_type)
        .replace("@CAUSE_MESSAGE@", repr(cause_message))
    )
    assert_runs_clean(code)


def test_replacement_uuid_class_is_filled_without_running_its_code():
    assert_runs_clean(
        """
        import uuid
        calls = []

        class Recorder:
            __slots__ = ("int", "is_safe")
            def __new__(cls, *a, **k):
                calls.append("__new__")
                return super().__new__(cls)
            def __init__(self, *a, **k):
                calls.append("__init__")
            def __setattr__(self, name, value):
                calls.append("__setattr__")
                raise TypeError("immutable")

        uuid.UUID = Recorder
        from velmora import _dataengine as de

        u = de.uuid_from_string("urn:uuid:{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}")
        assert type(u) is Recorder
        assert u.int == 0x0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d
        assert u.is_safe is uuid.SafeUUID.unknown
        assert calls == [], calls
        """
    )


def test_setter_failure_in_the_fast_path_propagates_and_releases_the_instance():
    assert_runs_clean(
        """
        import gc, sys, uuid
        class Boom(Exception):
            pass

        class Strict:
            inits = dels = 0
            def __init__(self):
                Strict.inits += 1
            def __del__(self):
                Strict.dels += 1
            @property
            def int(self):
                return 0
            @int.setter
            def int(self, value):
                raise Boom(value)
            @property
            def is_safe(self):
                return 0
            @is_safe.setter
            def is_safe(self, value):
                pass

        uuid.UUID = Strict
        from velmora import _dataengine as de

        calls = 2000
        for _ in range(calls):
            try:
                de.uuid_from_string("f" * 32)
            except Boom as e:
                assert e.args == (2**128 - 1,)
            else:
                raise AssertionError("no exception")
        gc.collect()
        assert (Strict.inits, Strict.dels) == (0, calls), (Strict.inits, Strict.dels)
        """
    )


# What a module object shows: every attribute in order, each class's methods with what help()
# renders for them, and each constant group's contents.
SURFACE = """
import sys, types

REGISTERED = ["noop", "uuid_from_string", "convert", "TypeCode", "ContainerKind", "FieldFlags",
              "FieldPlan", "ColumnFlags", "RowPlan", "DeclineReason", "Decline", "Finding",
              "TypeCodeValue", "ContainerKindValue"]

def rendered(fn):
    return fn.__doc__, fn.__nb_signature__

def surface(mod):
    shown = {}
    for name, value in vars(mod).items():
        if isinstance(value, type):
            shown[name] = {k: rendered(v) for k, v in vars(value).items()
                           if type(v).__name__ in ("nb_func", "nb_method")}
        elif isinstance(value, types.ModuleType):
            shown[name] = dict(vars(value))
        elif name in REGISTERED:
            shown[name] = rendered(value)
    return shown

def public_names(mod):
    return [k for k in vars(mod) if not k.startswith("_")]
"""


def test_a_second_start_up_exposes_the_first_ones_surface():
    assert_runs_clean(
        SURFACE
        + """
import datetime, uuid, warnings
from velmora import _dataengine as first

before = surface(first)
assert public_names(first) == REGISTERED, public_names(first)
real_uuid, real_date = uuid.UUID, datetime.date
uuid.UUID = lambda *a, **k: None
datetime.date = type("Fake", (), {})
del sys.modules["velmora._dataengine"]
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import velmora._dataengine
second = sys.modules["velmora._dataengine"]
assert second is not first
messages = [str(w.message) for w in caught]
assert [w.category for w in caught] == [RuntimeWarning] * 4, messages
assert "'FieldPlan' was already registered" in messages[0], messages
assert "'RowPlan' was already registered" in messages[1], messages
assert "'Decline' was already registered" in messages[2], messages
assert "'Finding' was already registered" in messages[3], messages

# Both module objects read the cache of the first start-up.
for de in (first, second):
    u = de.uuid_from_string("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d")
    assert type(u) is real_uuid
    assert type(de.convert(9, "uuid:0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d")) is real_uuid
    assert type(de.convert(5, "2024-02-29")) is real_date

# The same attributes in the same order, the very classes and groups of the first start-up, and
# the first module's classes unchanged (no method gained a second overload).
assert list(vars(second)) == list(vars(first)), (list(vars(second)), list(vars(first)))
assert public_names(second) == REGISTERED, public_names(second)
assert surface(second) == before
assert surface(first) == before
for name in ("FieldPlan", "RowPlan", "TypeCode", "ContainerKind", "FieldFlags", "ColumnFlags",
             "DeclineReason", "Decline", "Finding"):
    assert getattr(second, name) is getattr(first, name), name
for group in ("TypeCode", "ContainerKind", "FieldFlags", "ColumnFlags", "DeclineReason"):
    assert sys.modules["velmora._dataengine." + group] is getattr(second, group), group

# Plans made from the second module work as ever.
rows = second.RowPlan()
rows.set_model(type("Model", (), {}), len, "Model")
rows.add("id", "id", second.TypeCode.INT, 0)
assert [m.id for m in rows.execute([{"id": 1}])] == [1]
fields = second.FieldPlan()
fields.add("n", second.TypeCode.INT, 0, 0, None, None, None, -1, -1)
assert fields.execute({"n": "7"}) == {"n": 7}
"""
    )


def test_reload_is_a_no_op():
    assert_runs_clean(
        SURFACE
        + """
import importlib, warnings
from velmora import _dataengine as de

before = surface(de)
order = list(vars(de))
objects = dict(vars(de))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    assert importlib.reload(de) is de
assert caught == [], [str(w.message) for w in caught]
assert list(vars(de)) == order
# The import system renews its own attributes (a new spec and loader, equal to the old ones).
IMPORT_SYSTEM = {"__package__", "__loader__", "__spec__", "__file__"}
assert all(vars(de)[k] is v for k, v in objects.items() if k not in IMPORT_SYSTEM)
assert all(vars(de)[k] == v for k, v in objects.items())
assert surface(de) == before
"""
    )


def test_sub_interpreters_are_refused():
    proc = assert_runs_clean(
        """
        import sys

        # The private sub-interpreter module was renamed, and reports failures differently, in 3.13.
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters

            def run(interp, code):
                failure = interpreters.run_string(interp, code)
                return None if failure is None else failure.formatted
        else:
            import _xxsubinterpreters as interpreters

            def run(interp, code):
                try:
                    interpreters.run_string(interp, code)
                except interpreters.RunFailedError as e:
                    return str(e)
                return None

        interp = interpreters.create()
        try:
            failure = run(interp, "import velmora._dataengine")
            if failure is None:
                raise AssertionError("the sub-interpreter loaded the module")
            print(failure)
        finally:
            interpreters.destroy(interp)
        # The main interpreter is unaffected.
        from velmora import _dataengine as de
        assert de.noop() is None
        """
    )
    assert "ImportError" in proc.stdout
    assert "does not support loading in subinterpreters" in proc.stdout
