"""The module surface: docstring, registrations, constant groups and argument conversion."""

import enum
import importlib
import re
import sys
import types
import weakref

import pytest
import surface
from velmora import _dataengine as de

UNSUPPORTED_CODE = "velmora._dataengine: unsupported type code executed"

# Where each constant group is registered among the functions and classes. Everything else
# about the surface comes from the reference stub (surface.py), which lists the groups apart.
REGISTRATION_ORDER = [
    "noop",
    "uuid_from_string",
    "convert",
    "TypeCode",
    "ContainerKind",
    "FieldFlags",
    "FieldPlan",
    "ColumnFlags",
    "RowPlan",
    "DeclineReason",
    "Decline",
    "Finding",
    "TypeCodeValue",
    "ContainerKindValue",
]
GROUPS = [name for name in REGISTRATION_ORDER if name in surface.group_names()]


def public_names(namespace):
    return [k for k in vars(namespace) if not k.startswith("__")]


def test_module_docstring():
    assert de.__doc__ == surface.module_doc()


def test_attributes_are_registered_in_contract_order():
    # Private diagnostics for the tests follow the surface (test_version_fence.py).
    assert [n for n in public_names(de) if not n.startswith("_")] == REGISTRATION_ORDER


def test_registration_order_names_what_the_reference_declares():
    declared = [e.name for e in surface.functions()] + list(surface.classes())
    new_types = list(surface.value_types())
    assert sorted(REGISTRATION_ORDER) == sorted(declared + surface.group_names() + new_types), (
        "a name was added to or removed from the module: place it in REGISTRATION_ORDER"
    )
    # Functions and classes appear in the stub in registration order too.
    assert [n for n in REGISTRATION_ORDER if n in declared] == declared


def test_version_is_the_distributions():
    import importlib.metadata

    assert de.__version__ == importlib.metadata.version("velmora-dataengine")
    # Set after the registered surface: the contract order above is unchanged.
    assert list(vars(de))[-1] == "__version__"


def test_module_full_name():
    assert de.__name__ == "velmora._dataengine"


# --- constant groups ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", GROUPS)
def test_constant_group(name):
    doc, constants = surface.group(name)
    group = getattr(de, name)
    # A plain module, not a class or an enumeration.
    assert type(group) is types.ModuleType
    assert group.__doc__ == doc
    assert group.__name__ == f"{de.__name__}.{name}"
    assert sys.modules[f"{de.__name__}.{name}"] is group
    # Constants are plain ints, set in table order, and nothing else is there.
    assert public_names(group) == [c for c, _ in constants]
    for constant, value in constants:
        got = getattr(group, constant)
        assert type(got) is int
        assert got == value


@pytest.mark.parametrize("name", GROUPS)
def test_constant_group_is_importable_by_full_name(name):
    assert importlib.import_module(f"velmora._dataengine.{name}") is getattr(de, name)


def test_flag_groups_are_single_bits_that_fit_in_eight_bits():
    for group in (de.FieldFlags, de.ColumnFlags):
        values = [getattr(group, n) for n in public_names(group)]
        assert all(v > 0 and v & (v - 1) == 0 and v < 256 for v in values)
        assert len(set(values)) == len(values)


def test_type_codes_leave_the_unassigned_values_free():
    values = {getattr(de.TypeCode, n) for n in public_names(de.TypeCode)}
    assert values.isdisjoint({12, 13, 16, *range(19, 255)})
    assert de.TypeCode.UNSUPPORTED == 255 == max(values)


# --- module functions --------------------------------------------------------------------------


def test_noop_returns_none():
    assert de.noop() is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: de.noop(1),
        lambda: de.noop(None),
        lambda: de.noop(x=1),
        lambda: de.uuid_from_string(),
        lambda: de.uuid_from_string("a", "b"),
        lambda: de.uuid_from_string(text="a"),
        lambda: de.convert(1),
        lambda: de.convert(1, 2, 3),
        lambda: de.convert(1, raw=2, extra=3),
        lambda: de.convert(1, 2, code=1),
    ],
    ids=[
        "noop-positional",
        "noop-none",
        "noop-keyword",
        "uuid-missing",
        "uuid-surplus",
        "uuid-unknown-keyword",
        "convert-missing-raw",
        "convert-surplus",
        "convert-unknown-keyword",
        "convert-code-twice",
    ],
)
def test_binding_refuses_malformed_calls(call):
    with pytest.raises(TypeError):
        call()


def test_every_parameter_can_be_passed_by_keyword():
    assert de.convert(code=1, raw=5) == "5"
    assert de.convert(raw=5, code=1) == "5"
    assert de.uuid_from_string(s="0" * 32).int == 0


# --- argument conversion of type codes ---------------------------------------------------------


class Color(enum.IntEnum):
    STR = 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __int__(self):
        return 1


class Marker:
    """Shows whether a conversion ran: str() of it is distinctive."""

    def __str__(self):
        return "converted"


@pytest.mark.parametrize(
    "code, expected",
    [
        (0, "same"),
        (256, "same"),
        (-(2**31), "same"),  # low 8 bits 0
        (1, "converted"),
        (257, "converted"),
        (True, "converted"),
        (Color.STR, "converted"),
        (Index(1), "converted"),
        (False, "same"),
    ],
    ids=["0", "256", "int32-min", "1", "257", "True", "IntEnum", "__index__", "False"],
)
def test_type_code_uses_the_low_eight_bits(code, expected):
    raw = Marker()
    got = de.convert(code, raw)
    if expected == "same":
        assert got is raw
    else:
        assert got == expected


@pytest.mark.parametrize("code", [-1, 255, 2**31 - 1, 12, 511], ids=str)
def test_type_code_wrapping_to_an_unsupported_value(code):
    with pytest.raises(SystemError, match=f"^{re.escape(UNSUPPORTED_CODE)}$"):
        de.convert(code, Marker())


class Exploding:
    """Any conversion of this object fails loudly, so a refused call shows no conversion ran."""

    def __str__(self):
        raise AssertionError("conversion ran")


@pytest.mark.parametrize(
    "code",
    [2**31, -(2**31) - 1, 2**64, 1.0, "1", None, IntOnly(), Index(2**31), b"\x01", 1j],
    ids=[
        "2**31",
        "int32-min-minus-one",
        "2**64",
        "float",
        "str",
        "None",
        "__int__-only",
        "__index__-out-of-range",
        "bytes",
        "complex",
    ],
)
def test_type_code_refused_before_any_conversion(code):
    with pytest.raises(TypeError):
        de.convert(code, Exploding())


def test_raw_accepts_none():
    assert de.convert(0, None) is None
    assert de.convert(raw=None, code=1) == "None"


# --- None refusal at the binding ---------------------------------------------------------------


class Model:
    pass


def placeholder(value, **kwargs):
    return value


NONE_REFUSED = [
    ("uuid_from_string", lambda: de.uuid_from_string(None)),
    ("uuid_from_string-kw", lambda: de.uuid_from_string(s=None)),
    ("FieldPlan.execute", lambda: de.FieldPlan().execute(None)),
    ("FieldPlan.add-name", lambda: de.FieldPlan().add(None, 1, 0, 0, None, None, None, -1, -1)),
    ("FieldPlan.add-code", lambda: de.FieldPlan().add("a", None, 0, 0, None, None, None, -1, -1)),
    (
        "FieldPlan.add-min_length",
        lambda: de.FieldPlan().add("a", 1, 0, 0, None, None, None, None, -1),
    ),
    (
        "FieldPlan.add-min_items",
        lambda: de.FieldPlan().add("a", 1, 0, 0, None, None, None, -1, -1, min_items=None),
    ),
    ("RowPlan.execute", lambda: de.RowPlan().execute(None)),
    ("RowPlan.set_model-model_cls", lambda: de.RowPlan().set_model(None, placeholder, "M")),
    ("RowPlan.set_model-related", lambda: de.RowPlan().set_model(Model, None, "M")),
    ("RowPlan.set_model-name", lambda: de.RowPlan().set_model(Model, placeholder, None)),
    ("RowPlan.add-key", lambda: de.RowPlan().add(None, "a", 1, 0)),
    ("RowPlan.add-attr", lambda: de.RowPlan().add("a", None, 1, 0)),
    ("RowPlan.add-code", lambda: de.RowPlan().add("a", "a", None, 0)),
    ("RowPlan.add-flags", lambda: de.RowPlan().add("a", "a", 1, None)),
]


@pytest.mark.parametrize("call", [c for _, c in NONE_REFUSED], ids=[n for n, _ in NONE_REFUSED])
def test_none_is_refused_where_not_accepted(call):
    with pytest.raises(TypeError):
        call()


def test_none_is_accepted_where_the_signature_allows_it():
    plan = de.FieldPlan()
    plan.add("a", 1, 0, 0, None, None, None, -1, -1, pattern=None, nested_plan=None)
    assert len(plan) == 1


# --- plan classes ------------------------------------------------------------------------------

PLANS = [de.FieldPlan, de.RowPlan]


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
def test_plan_class_shape(cls):
    assert cls.__module__ == "velmora._dataengine"
    assert cls.__doc__ == surface.class_doc(cls.__name__)
    assert cls.__bases__ == (object,)
    plan = cls()
    assert len(plan) == 0


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "args, kwargs", [((1,), {}), ((None,), {}), ((), {"x": 1})], ids=["int", "None", "keyword"]
)
def test_plan_constructor_takes_no_arguments(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
def test_plan_instances_have_no_attribute_dict(cls):
    plan = cls()
    with pytest.raises(AttributeError):
        plan.anything = 1
    assert not hasattr(plan, "__dict__")


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
def test_plan_instances_refuse_weak_references(cls):
    with pytest.raises(TypeError):
        weakref.ref(cls())


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
def test_plan_classes_are_subclassable(cls):
    class Derived(cls):
        pass

    plan = Derived()
    assert isinstance(plan, cls)
    assert len(plan) == 0


@pytest.mark.parametrize("cls", PLANS, ids=lambda c: c.__name__)
def test_methods_refuse_a_foreign_or_uninitialised_self(cls):
    other = de.RowPlan if cls is de.FieldPlan else de.FieldPlan

    class NotInitialised(cls):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        cls.__len__(other())
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning):
        len(NotInitialised())


# The reference model spells its constants out so as not to read them from the engine; here they
# are checked against the engine's one table, so that a code added there cannot be missed here.
@pytest.mark.parametrize(
    "group, prefix",
    [("TypeCode", ""), ("FieldFlags", ""), ("ContainerKind", "C_"), ("ColumnFlags", "")],
)
def test_reference_model_constants_are_the_engines(group, prefix):
    import model

    for name, value in vars(getattr(de, group)).items():
        if (
            name.startswith("_")
            or name == "UNSUPPORTED"
            or (group == "ColumnFlags" and name == "NULLABLE")
        ):
            continue
        assert getattr(model, prefix + name) == value, (group, name)
