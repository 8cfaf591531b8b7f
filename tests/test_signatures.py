"""What help(), __doc__ and __nb_signature__ show: each entry as the reference stub declares it.

Parameter names, order, which parameters accept None, defaults and docstrings all come from the
reference stub (surface.py); the binding renders them into the text each entry shows.
"""

import pydoc

import pytest
import surface
from velmora import _dataengine as de

ENTRIES = surface.entries()


def entry_params(entries):
    return [pytest.param(e, id=e.qualname) for e in entries]


def is_native_function(obj):
    return type(obj).__name__ in ("nb_func", "nb_method")


@pytest.mark.parametrize("entry", entry_params(ENTRIES))
def test_doc_is_the_registered_signature_then_the_docstring(entry):
    assert entry.resolve(de).__doc__ == entry.runtime_doc()


@pytest.mark.parametrize("entry", entry_params(ENTRIES))
def test_nb_signature_gives_the_text_the_docstring_and_the_default_objects(entry):
    assert entry.resolve(de).__nb_signature__ == entry.nb_signature()


def test_every_registered_entry_is_in_the_reference():
    def registered(owner):
        return [k for k, v in vars(owner).items() if is_native_function(v)]

    # The private diagnostics (test_version_fence.py) are not in the stub.
    public = [name for name in registered(de) if not name.startswith("_")]
    # The stub declares TypeCodeValue and ContainerKindValue as NewTypes (identity functions
    # at run time, as a NewType is there).
    assert public == [e.name for e in surface.functions()] + list(surface.value_types())
    for cls, methods in surface.classes().items():
        # Methods in registration order: the stub lists them as the class holds them.
        assert registered(getattr(de, cls)) == [m.name for m in methods], cls


def test_every_pattern_replaces_an_entry():
    # A pattern whose entry was renamed or removed would silently stop applying.
    qualnames = [e.qualname for e in ENTRIES] + surface.properties() + list(surface.value_types())
    names = [f"{surface.MODULE}.{q}" for q in qualnames]
    for query in surface.pattern_queries():
        assert [n for n in names if query.search(n)], query.pattern
    assert any(e.precise for e in ENTRIES)


@pytest.fixture(scope="module")
def help_lines():
    text = pydoc.render_doc(de, renderer=pydoc.plaintext)
    # Class bodies are drawn with a leading "|"; compare the text, not the frame.
    return [line.strip().lstrip("|").strip() for line in text.splitlines()]


def test_help_opens_with_the_module_docstring(help_lines):
    start = help_lines.index("NAME")
    assert help_lines[start + 1] == f"velmora._dataengine - {surface.module_doc()}"


@pytest.mark.parametrize("entry", entry_params(ENTRIES))
def test_help_shows_the_signature_followed_by_the_docstring(entry, help_lines):
    expected = entry.runtime_doc().split("\n")
    n = len(expected)
    windows = [help_lines[i : i + n] for i in range(len(help_lines) - n + 1)]
    assert expected in windows
