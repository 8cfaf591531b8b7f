"""The README's examples run, and its constant tables are the module's constants."""

import re
from pathlib import Path

import pytest
import surface
from helpers import assert_runs_clean
from velmora import _dataengine as de

README = Path(__file__).resolve().parent.parent / "README.md"

if not README.is_file():
    pytest.skip("not run from a source checkout", allow_module_level=True)

TEXT = README.read_text()


def python_blocks():
    """Every ```python block, named after the heading it stands under."""
    heading, seen = "top", {}
    for m in re.finditer(r"^(#+ [^\n]+)$|^```python\n(.*?)^```$", TEXT, re.M | re.S):
        if m.group(1):
            heading = re.sub(r"[^a-z0-9]+", "-", m.group(1).lstrip("#").lower()).strip("-")
            continue
        seen[heading] = seen.get(heading, 0) + 1
        yield pytest.param(m.group(2), id=f"{heading}-{seen[heading]}")


@pytest.mark.parametrize("code", list(python_blocks()))
def test_example_runs(code):
    # A fresh interpreter each: the examples call back into the plans from Python code.
    assert_runs_clean(code)


def constant_table(group):
    """The `NAME` | value rows of the table under the group's heading."""
    section = re.search(rf"^### `{group}`\n(.*?)(?=^#)", TEXT, re.M | re.S)
    assert section, f"no section for {group}"
    rows = re.findall(r"^\| `([A-Z_]+)` \| (\d+) \|", section.group(1), re.M)
    return {name: int(value) for name, value in rows}


# DeclineReason's table, with an example per reason, is in the section on fallbacks (below).
@pytest.mark.parametrize("group", [g for g in surface.group_names() if g != "DeclineReason"])
def test_constant_table_lists_every_constant_with_its_value(group):
    module = getattr(de, group)
    constants = {k: v for k, v in vars(module).items() if not k.startswith("_")}
    assert constant_table(group) == constants


def test_links_point_at_headings():
    anchors = {
        re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-")
        for h in re.findall(r"^#+ (.+)$", TEXT, re.M)
    }
    for target in re.findall(r"\]\(#([^)]+)\)", TEXT):
        assert target in anchors, target


def fallback_section():
    section = re.search(r"^## Why did it fall back\?\n(.*?)(?=^## )", TEXT, re.M | re.S)
    assert section, "no section on why plans fall back"
    return section.group(1)


def test_reason_table_lists_every_decline_reason_in_order():
    rows = re.findall(r"^\| `([A-Z_]+)` \| (\d+) \| \S", fallback_section(), re.M)
    reasons = {k: v for k, v in vars(de.DeclineReason).items() if not k.startswith("_")}
    assert [(name, int(value)) for name, value in rows] == sorted(
        reasons.items(), key=lambda item: item[1]
    )


def test_decline_attribute_table_names_every_attribute():
    rows = re.findall(
        r"^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \| (?:both|`\w+`) \|", fallback_section(), re.M
    )
    named = {name.strip("` ") for row in rows for name in row.split(",")}
    assert named == {name for name in dir(de.Decline) if not name.startswith("_")}


def test_quick_reference_gives_every_entry_with_its_typed_signature():
    rows = surface.read_quick_reference(TEXT)
    assert [(entry, signature) for entry, signature, _ in rows] == surface.quick_reference_rows(), (
        "run `make stubs-update`"
    )
    for entry, _, what in rows:
        assert what and what != surface.DESCRIBE, f"{entry}: describe it in one line"


def test_quick_reference_names_every_constant_group():
    start, end = surface._section(TEXT)
    for group in surface.group_names():
        assert f"`{group}`" in TEXT[start:end], group
