"""What help() and __doc__ show: each entry's parameters and defaults as registered, then its text."""

import pydoc
from dataclasses import dataclass

import pytest

from velmora import _dataengine as de


@dataclass(frozen=True)
class P:
    name: str
    kind: str = "object"  # "object" or "int" (both integer kinds show as int)
    accepts_none: bool = False
    default: str | None = None  # as Python source, when the parameter is optional

    def render(self):
        annotation = self.kind + (" | None" if self.accepts_none else "")
        text = f"{self.name}: {annotation}"
        return text if self.default is None else f"{text} = {self.default}"


INT = "int"

ADD_FIELD_PARAMS = (
    P("name"), P("code", INT), P("container", INT), P("flags", INT),
    P("default_value", accepts_none=True), P("min_value", accepts_none=True),
    P("max_value", accepts_none=True), P("min_length", INT), P("max_length", INT),
    P("multiple_of", accepts_none=True, default="None"),
    P("choices", accepts_none=True, default="None"),
    P("enum_cls", accepts_none=True, default="None"),
    P("enum_by_value", accepts_none=True, default="None"),
    P("enum_by_name", accepts_none=True, default="None"),
    P("min_items", INT, default="-1"), P("max_items", INT, default="-1"),
    P("max_digits", INT, default="-1"), P("decimal_places", INT, default="-1"),
    P("pattern", accepts_none=True, default="None"),
    P("nested_plan", accepts_none=True, default="None"),
    P("max_keys", INT, default="-1"),
)

# (owner, name, parameters after self, result, docstring)
ENTRIES = [
    (de, "noop", (), "None", "Do nothing. Used to measure the Python<->native call cost."),
    (de, "uuid_from_string", (P("s"),), "object",
     "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'."),
    (de, "convert", (P("code", INT), P("raw", accepts_none=True)), "object",
     "Convert one value by TypeCode. Parity-test entry point."),
    (de.FieldPlan, "__init__", (), "None", None),
    (de.FieldPlan, "add", ADD_FIELD_PARAMS, "None",
     "Append one compiled field. Called once per field at plan-build time."),
    (de.FieldPlan, "execute", (P("payload"),), "object",
     "Validate a payload. Returns the validated dict, or None to fall back to Python."),
    (de.FieldPlan, "__len__", (), "int", None),
    (de.FieldPlan, "__repr__", (), "str", None),
    (de.FieldPlan, "explain", (P("payload"),), "object",
     "Validate a payload as execute() does. Returns None where execute() would return its "
     "result, or a Decline describing why it would return None."),
    (de.FieldPlan, "stats", (), "dict",
     "Counts of execute() calls since creation or reset_stats(): calls, handled, declined "
     "(by DeclineReason name) and raised."),
    (de.FieldPlan, "reset_stats", (), "None", "Set every count of stats() to zero."),
    (de.RowPlan, "__init__", (), "None", None),
    (de.RowPlan, "set_model", (P("model_cls"), P("related_not_loaded"), P("model_name")),
     "None", None),
    (de.RowPlan, "add", (P("key"), P("attr"), P("code", INT), P("flags", INT)), "None", None),
    (de.RowPlan, "execute", (P("rows"),), "object",
     "Hydrate a list of row dicts. Returns None to fall back to Python."),
    (de.RowPlan, "__len__", (), "int", None),
    (de.RowPlan, "__repr__", (), "str", None),
    (de.RowPlan, "explain", (P("rows"),), "object",
     "Hydrate a batch as execute() does, and discard it. Returns None where execute() would "
     "return its result, or a Decline describing why it would return None."),
    (de.RowPlan, "stats", (), "dict",
     "Counts of execute() calls since creation or reset_stats(): calls, handled, declined "
     "(by DeclineReason name) and raised."),
    (de.RowPlan, "reset_stats", (), "None", "Set every count of stats() to zero."),
]


def entry_id(entry):
    owner, name = entry[0], entry[1]
    return name if owner is de else f"{owner.__name__}.{name}"


def expected_signature(owner, name, params, result):
    rendered = [p.render() for p in params]
    if owner is not de:
        rendered.insert(0, "self")
    return f"{name}({', '.join(rendered)}) -> {result}"


def expected_doc(entry):
    owner, name, params, result, doc = entry
    signature = expected_signature(owner, name, params, result)
    return signature if doc is None else f"{signature}\n\n{doc}"


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_doc_is_the_registered_signature_then_the_docstring(entry):
    owner, name = entry[0], entry[1]
    assert getattr(owner, name).__doc__ == expected_doc(entry)


def test_every_registered_entry_is_in_the_table():
    def registered(owner):
        return {k for k, v in vars(owner).items() if type(v).__name__ in ("nb_func", "nb_method")}

    listed = {(e[0], e[1]) for e in ENTRIES}
    for owner in (de, de.FieldPlan, de.RowPlan):
        assert {(owner, name) for name in registered(owner)} == {
            (o, n) for o, n in listed if o is owner
        }


@pytest.fixture(scope="module")
def help_lines():
    text = pydoc.render_doc(de, renderer=pydoc.plaintext)
    # Class bodies are drawn with a leading "|"; compare the text, not the frame.
    return [line.strip().lstrip("|").strip() for line in text.splitlines()]


def test_help_opens_with_the_module_docstring(help_lines):
    start = help_lines.index("NAME")
    assert help_lines[start + 1] == (
        "velmora._dataengine - Velmora native data engine: batch hydration and validation plans."
    )


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_help_shows_the_signature_followed_by_the_docstring(entry, help_lines):
    expected = expected_doc(entry).split("\n")
    n = len(expected)
    windows = [help_lines[i:i + n] for i in range(len(help_lines) - n + 1)]
    assert expected in windows
