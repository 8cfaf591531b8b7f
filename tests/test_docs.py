"""The README's and the docs' examples run, their tables are the module's, and the README's links
lead somewhere (the site build, `make docs`, checks the links between the pages)."""

import re
import unicodedata
from pathlib import Path

import pytest
import surface
from helpers import assert_runs_clean
from velmora import _dataengine as de

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"

if not README.is_file() or not DOCS.is_dir():
    pytest.skip("not run from a source checkout", allow_module_level=True)

PAGES = {
    p.relative_to(ROOT).as_posix(): p.read_text() for p in [README, *sorted(DOCS.rglob("*.md"))]
}


def lines_outside_code(text):
    """(line, in a fenced block?) for each line: a `# comment` in a code block is no heading."""
    fenced = False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            yield line, True
        else:
            yield line, fenced


def headings(text):
    """[(level, title)] of the page's headings, in order."""
    return [
        (len(m[1]), m[2])
        for line, fenced in lines_outside_code(text)
        if not fenced and (m := re.match(r"(#+) (.+)$", line))
    ]


def python_blocks():
    """Every ```python block of every page, named after the page and the heading above it."""
    for page, text in PAGES.items():
        heading, seen = "top", {}
        for m in re.finditer(r"^(#+ [^\n]+)$|^```python\n(.*?)^```$", text, re.M | re.S):
            if m.group(1):
                heading = re.sub(r"[^a-z0-9]+", "-", m.group(1).lstrip("#").lower()).strip("-")
                continue
            seen[heading] = seen.get(heading, 0) + 1
            yield pytest.param(m.group(2), id=f"{page}:{heading}-{seen[heading]}")


@pytest.mark.parametrize("code", list(python_blocks()))
def test_example_runs(code):
    # A fresh interpreter each: the examples call back into the plans from Python code.
    assert_runs_clean(code)


def section(title):
    """The text under the one heading `title` of all the pages, down to the next heading of the
    same or a higher level: the tables below live wherever the docs put them."""
    found = []
    for page, text in PAGES.items():
        level, body = None, []
        for line, fenced in lines_outside_code(text):
            m = None if fenced else re.match(r"(#+) (.+)$", line)
            if m and level is not None and len(m[1]) <= level:
                found.append((page, "\n".join(body)))
                level = None
            if m and m[2] == title:
                level, body = len(m[1]), []
            elif level is not None:
                body.append(line)
        if level is not None:
            found.append((page, "\n".join(body)))
    assert len(found) == 1, f"heading {title!r} in {[page for page, _ in found]}"
    return found[0][1]


def constants_of(group):
    module = getattr(de, group)
    return {k: v for k, v in vars(module).items() if not k.startswith("_")}


def public_attributes(cls):
    return {name for name in dir(cls) if not name.startswith("_")}


# DeclineReason's table gives an example per reason, in value order (below).
@pytest.mark.parametrize("group", [g for g in surface.group_names() if g != "DeclineReason"])
def test_constant_table_lists_every_constant_with_its_value(group):
    rows = re.findall(r"^\| `([A-Z_]+)` \| (\d+) \|", section(f"`{group}`"), re.M)
    assert {name: int(value) for name, value in rows} == constants_of(group)


def test_reason_table_lists_every_decline_reason_in_order():
    rows = re.findall(r"^\| `([A-Z_]+)` \| (\d+) \| \S", section("`DeclineReason`"), re.M)
    reasons = constants_of("DeclineReason")
    assert [(name, int(value)) for name, value in rows] == sorted(
        reasons.items(), key=lambda item: item[1]
    )


@pytest.mark.parametrize(
    ("cls", "row"),
    [
        (de.Decline, r"^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \| (?:both|`\w+`) \|"),
        (de.Finding, r"^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \| [^|]+ \|$"),
    ],
    ids=["Decline", "Finding"],
)
def test_attribute_table_names_every_attribute(cls, row):
    rows = re.findall(row, section(f"`{cls.__name__}`"), re.M)
    named = {name.strip("` ") for cells in rows for name in cells.split(",")}
    assert named == public_attributes(cls)


def test_quick_reference_gives_every_entry_with_its_typed_signature():
    rows = surface.read_quick_reference(surface.QUICK_REFERENCE_PAGE.read_text())
    assert [(entry, signature) for entry, signature, _ in rows] == surface.quick_reference_rows(), (
        "run `make stubs-update`"
    )
    for entry, _, what in rows:
        assert what and what != surface.DESCRIBE, f"{entry}: describe it in one line"


def test_quick_reference_names_every_constant_group():
    text = surface.QUICK_REFERENCE_PAGE.read_text()
    start, end = surface._section(text)
    for group in surface.group_names():
        assert f"`{group}`" in text[start:end], group


def anchor(title):
    """The id that the site (Python-Markdown's toc) and GitHub both give a heading."""
    text = unicodedata.normalize("NFKD", title.replace("`", ""))
    text = re.sub(r"[^\w\s-]", "", text).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def links(text):
    """Every link target of the page's text, leaving out code blocks and code spans."""
    prose = "\n".join(line for line, fenced in lines_outside_code(text) if not fenced)
    return re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`\n]*`", "", prose))


@pytest.mark.parametrize("page", list(PAGES))
def test_links_lead_to_files_and_headings_that_exist(page):
    # The site build (make docs) checks the pages' links too, but it is not part of make test;
    # README.md is not a page of the site, so only this checks its links.
    source = ROOT / page
    for target in links(PAGES[page]):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        file = (source.parent / path).resolve() if path else source
        assert file.exists(), f"{page}: {target}"
        if fragment:
            titles = headings(file.read_text())
            assert fragment in {anchor(title) for _, title in titles}, f"{page}: {target}"


def test_readme_is_short():
    # The README is the front door; the rest belongs in a page of the docs.
    lines = len(PAGES["README.md"].splitlines())
    assert lines <= 200, f"README.md has {lines} lines: move the detail into a page under docs/"


def test_every_page_is_in_the_site_navigation():
    # The strict site build refuses a page that the navigation leaves out.
    nav = set(re.findall(r"^\s*- [^:\n]+: (\S+\.md)$", (ROOT / "mkdocs.yml").read_text(), re.M))
    pages = {page.removeprefix("docs/") for page in PAGES if page.startswith("docs/")}
    assert pages == nav
