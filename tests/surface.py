"""The module's surface as the checked-in reference stub declares it.

tests/reference/_dataengine/ holds the stubs that the build generates (nanobind's stub generator
with stubs/patterns.txt), each file with a `.ref` suffix; test_typing.py checks that the installed
stubs are the same, byte for byte. Every other test takes names, order, parameters, defaults and
docstrings from here, so a change of the surface is one `make stubs-update`, and it shows in
review as a diff of the reference.

The reference is the typed stub: the entries that stubs/patterns.txt replaces carry types more
precise than the binding registers. What the binding shows at run time (`__doc__`,
`__nb_signature__`) for those is derived below: it knows only `int` and `object` parameters,
each possibly accepting `None`, and objects as results.
"""

from __future__ import annotations

import ast
import importlib.util
import re
from dataclasses import dataclass
from functools import cache
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
REFERENCE_DIR = Path(__file__).resolve().parent / "reference" / "_dataengine"
PATTERN_FILE = ROOT / "stubs" / "patterns.txt"
MODULE = "velmora._dataengine"
SUFFIX = ".ref"


def reference_files():
    """{stub file name: text} of the reference, e.g. {"__init__.pyi": "..."}."""
    return {p.name.removesuffix(SUFFIX): p.read_text() for p in sorted(REFERENCE_DIR.glob("*.ref"))}


@cache
def _tree(name):
    return ast.parse((REFERENCE_DIR / f"{name}.pyi{SUFFIX}").read_text())


def pattern_queries():
    """The queries of the pattern file: regular expressions searched in an entry's full name."""
    queries = []
    for line in PATTERN_FILE.read_text().splitlines():
        if line and not line[0].isspace() and not line.startswith("#"):
            assert line.endswith(":"), line
            queries.append(re.compile(line[:-1]))
    return queries


def _union_members(node):
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return _union_members(node.left) + _union_members(node.right)
    return [ast.unparse(node)]


def registered_annotation(annotation, *, result):
    """What the binding renders for a stub annotation: `int` and `None` as they are, a type of
    the stub's own over `int` (TypeCodeValue) as `int`, a result typed as a TypedDict as `dict`,
    anything else as `object` (a parameter that accepts None as `object | None`)."""
    members = _union_members(ast.parse(annotation, mode="eval").body)
    members = [value_types().get(m, m) for m in members]
    if set(members) <= {"int", "None"}:
        return " | ".join(members)
    # A TypedDict of the stub is the plain dict the binding returns.
    if result and members == [name for name in _typed_dicts() if name == annotation]:
        return "dict"
    if result or "None" not in members:
        return "object"
    return "object | None"


def _load_tool(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@cache
def value_types():
    """{name: supertype} of the types that exist only in the stub, declared with NewType
    (TypeCodeValue, the type of TypeCode's constants and of the parameters that take one), read
    as the build step that types the constants reads them."""
    return _load_tool("type_constant_groups").declared_new_types(
        (REFERENCE_DIR / f"__init__.pyi{SUFFIX}").read_text()
    )


def _typed_dicts():
    return [
        n.name
        for n in _tree("__init__").body
        if isinstance(n, ast.ClassDef) and any(ast.unparse(b) == "TypedDict" for b in n.bases)
    ]


@dataclass(frozen=True)
class Param:
    name: str
    annotation: str
    default: str | None  # as Python source; None when the parameter is required

    @property
    def required(self):
        return self.default is None

    @property
    def accepts_none(self):
        return "None" in _union_members(ast.parse(self.annotation, mode="eval").body)

    @property
    def is_int(self):
        """Registered as `int` (a type code's TypeCodeValue too)."""
        return registered_annotation(self.annotation, result=False) == "int"

    @property
    def default_value(self):
        return ast.literal_eval(self.default)

    @property
    def absent(self):
        """The value that means "no constraint": the default, else None or -1."""
        if not self.required:
            return self.default_value
        if self.accepts_none:
            return None
        assert self.is_int, f"{self.name} has no absent value"
        return -1

    def render(self, precise):
        annotation = (
            self.annotation if precise else registered_annotation(self.annotation, result=False)
        )
        text = f"{self.name}: {annotation}"
        return text if self.required else f"{text} = {self.default}"


@dataclass(frozen=True)
class Entry:
    owner: str | None  # the class name; None for a module function
    name: str
    params: tuple[Param, ...]  # after self
    returns: str
    doc: str | None

    @property
    def qualname(self):
        return self.name if self.owner is None else f"{self.owner}.{self.name}"

    @property
    def precise(self):
        """True when the pattern file gives this entry types of its own."""
        full = f"{MODULE}.{self.qualname}"
        return any(q.search(full) for q in pattern_queries())

    def resolve(self, module):
        owner = module if self.owner is None else getattr(module, self.owner)
        return getattr(owner, self.name)

    def param(self, name):
        (found,) = [p for p in self.params if p.name == name]
        return found

    def _rendered(self, params):
        if self.owner is not None:
            params = ["self", *params]
        if self.precise:
            returns = registered_annotation(self.returns, result=True)
        else:
            # The binding names the module's own classes in full where the stub does not.
            returns = re.sub(rf"\b({'|'.join(classes())})\b", rf"{MODULE}.\1", self.returns)
        return f"{self.name}({', '.join(params)}) -> {returns}"

    def signature(self):
        """The signature line that the binding renders into __doc__ and help()."""
        return self._rendered([p.render(precise=False) for p in self.params])

    def runtime_doc(self):
        signature = self.signature()
        return signature if self.doc is None else f"{signature}\n\n{self.doc}"

    def nb_signature(self):
        """The __nb_signature__ tuple: defaults as \\0, \\1, ... in the text, values beside it."""
        params, defaults = [], []
        for p in self.params:
            text = p.render(precise=False)
            if not p.required:
                text = text.rsplit(" = ", 1)[0] + f" = \\{len(defaults)}"
                defaults.append(p.default_value)
            params.append(text)
        return ((f"def {self._rendered(params)}", self.doc, tuple(defaults) or None),)


def _entry(owner, node):
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs), node.name
    positional = args.args[1:] if owner is not None else args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = tuple(
        Param(a.arg, ast.unparse(a.annotation), None if d is None else ast.unparse(d))
        for a, d in zip(positional, defaults)
    )
    return Entry(owner, node.name, params, ast.unparse(node.returns), ast.get_docstring(node))


def module_doc():
    return ast.get_docstring(_tree("__init__"))


def functions():
    """Module functions in registration order."""
    return [_entry(None, n) for n in _tree("__init__").body if isinstance(n, ast.FunctionDef)]


def classes():
    """{class name: its methods in registration order}, classes in registration order."""
    return {
        n.name: [
            _entry(n.name, m)
            for m in n.body
            # Read-only attributes (Decline's) are properties, not registered functions.
            if isinstance(m, ast.FunctionDef)
            and not any(ast.unparse(d) == "property" for d in m.decorator_list)
        ]
        for n in _tree("__init__").body
        # A private class (the TypedDict of stats()) exists only in the stub.
        if isinstance(n, ast.ClassDef) and not n.name.startswith("_")
    }


def properties():
    """Qualified names of the read-only attributes ("Decline.column"), which are no entries."""
    return [
        f"{n.name}.{m.name}"
        for n in _tree("__init__").body
        if isinstance(n, ast.ClassDef)
        for m in n.body
        if isinstance(m, ast.FunctionDef)
        and any(ast.unparse(d) == "property" for d in m.decorator_list)
    ]


def entries():
    """Every registered function and method: module functions, then each class's methods."""
    return functions() + [m for methods in classes().values() for m in methods]


def entry(qualname):
    (found,) = [e for e in entries() if e.qualname == qualname]
    return found


def group_names():
    """The constant groups: submodules the stub re-exports from the module."""
    return sorted(
        alias.name
        for n in _tree("__init__").body
        if isinstance(n, ast.ImportFrom) and n.module == MODULE
        for alias in n.names
    )


def _constants(name):
    """[(constant, its type in the stub, value)] of one group: `NAME: int = 2`, or for a group
    whose constants have a type of their own, `NAME: Final = TypeCodeValue(2)`."""
    found = []
    for n in _tree(name).body:
        if not isinstance(n, ast.AnnAssign):
            continue
        value = n.value
        if ast.unparse(n.annotation) == "int":
            found.append((n.target.id, "int", ast.literal_eval(value)))
        elif ast.unparse(n.annotation) == "Final" and isinstance(value, ast.Call):
            (arg,) = value.args
            found.append((n.target.id, ast.unparse(value.func), ast.literal_eval(arg)))
    return found


def group(name):
    """(docstring, [(constant, value), ...] in registration order) of one constant group."""
    constants = [(constant, value) for constant, _, value in _constants(name)]
    return ast.get_docstring(_tree(name)), constants


def group_type(name):
    """The type that the stub gives every constant of one group: `int` or one of
    value_types()."""
    (found,) = {kind for _, kind, _ in _constants(name)}
    return found


# --- the quick reference of the docs' reference page ----------------------------------------------

# The page whose quick reference `make stubs-update` rewrites and the tests check.
QUICK_REFERENCE_PAGE = ROOT / "docs" / "reference" / "index.md"


def _cell(text):
    return f"`{text}`".replace("|", "\\|")


def quick_reference_rows():
    """(entry, signature) cells of the quick reference, one row per entry.

    The signature is the typed one of the stub, as a type checker sees it: without `self`, a
    constructor as the call of its class and a special method as the built-in that calls it.
    """
    rows = []
    for e in entries():
        params = ", ".join(p.render(precise=True) for p in e.params)
        if e.owner is None:
            rows.append((e.name, f"{e.name}({params}) -> {e.returns}"))
        elif e.name == "__init__":
            rows.append((e.owner, f"{e.owner}({params})"))
        elif e.name.startswith("__") and e.name.endswith("__") and not e.params:
            builtin = e.name.strip("_")
            instance = "plan" if e.owner.endswith("Plan") else e.owner.lower()
            rows.append((f"{builtin}({e.owner})", f"{builtin}({instance}) -> {e.returns}"))
        else:
            rows.append((f"{e.owner}.{e.name}", f"{e.name}({params}) -> {e.returns}"))
    return [(_cell(a), _cell(b)) for a, b in rows]


QUICK_REFERENCE = "## Quick reference"
DESCRIBE = "(one line on what it does)"


def _section(text):
    start = text.index(f"\n{QUICK_REFERENCE}\n")
    end = text.find("\n## ", start + 1)
    return start, len(text) if end < 0 else end


def read_quick_reference(text):
    """[(entry, signature, description)] of the quick reference table, cells as written."""
    start, end = _section(text)
    rows = []
    for line in text[start:end].splitlines():
        if line.startswith("| `"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
            rows.append(tuple(cells))
    return rows


def write_quick_reference(text):
    """The page's text with the quick reference rows made from the reference stub; each entry
    keeps its description, and a new one gets a placeholder that the tests refuse."""
    start, end = _section(text)
    section = text[start:end]
    described = {entry: what for entry, _, what in read_quick_reference(text)}
    lines = [line for line in section.splitlines() if not line.startswith("| `")]
    header = lines.index("|---|---|---|")
    rows = [f"| {e} | {s} | {described.get(e, DESCRIBE)} |" for e, s in quick_reference_rows()]
    lines[header + 1 : header + 1] = rows
    return text[:start] + "\n".join(lines) + "\n" + text[end:]


def class_doc(name):
    (node,) = [n for n in _tree("__init__").body if isinstance(n, ast.ClassDef) and n.name == name]
    return ast.get_docstring(node)
