"""The installed type stubs: present, true to the runtime module, and usable under mypy --strict."""

import ast
import importlib.util
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

from velmora import _dataengine as de

STUB_DIR = Path(de.__file__).parent / "_dataengine"
GROUPS = ("TypeCode", "ContainerKind", "FieldFlags", "ColumnFlags", "DeclineReason")
TYPED_DIR = Path(__file__).parent / "typed"


def is_native_function(obj):
    return type(obj).__name__ in ("nb_func", "nb_method")


def parse_stub(name):
    return ast.parse((STUB_DIR / name).read_text())


def runtime_signature(fn):
    """The signature line nanobind renders into __doc__, as an ast node."""
    line = fn.__doc__.split("\n", 1)[0]
    return ast.parse(f"def {line}: ...").body[0]


def runtime_docstring(fn):
    parts = fn.__doc__.split("\n\n", 1)
    return parts[1] if len(parts) == 2 else None


def same_signature(stub_fn, runtime_fn):
    return (ast.dump(stub_fn.args), ast.dump(stub_fn.returns)) == (
        ast.dump(runtime_fn.args),
        ast.dump(runtime_fn.returns),
    )


def test_installed_package_holds_stubs_and_marker():
    expected = {"__init__.pyi", "py.typed"} | {f"{g}.pyi" for g in GROUPS}
    assert {p.name for p in STUB_DIR.iterdir()} == expected
    # The namespace portion itself stays free of package markers shared with other portions.
    assert not (STUB_DIR.parent / "__init__.py").exists()
    assert not (STUB_DIR.parent / "py.typed").exists()


def stub_module_members():
    tree = parse_stub("__init__.pyi")
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    reexports = {
        alias.asname
        for n in tree.body
        if isinstance(n, ast.ImportFrom) and n.module == "velmora._dataengine"
        for alias in n.names
    }
    return tree, functions, classes, reexports


def public(obj):
    return {k: v for k, v in vars(obj).items() if not k.startswith("_")}


def test_stub_names_every_public_member_of_the_module():
    tree, functions, classes, reexports = stub_module_members()
    members = public(de)
    assert set(functions) == {k for k, v in members.items() if is_native_function(v)}
    assert set(classes) == {k for k, v in members.items() if isinstance(v, type)}
    assert reexports == {k for k, v in members.items() if isinstance(v, types.ModuleType)}
    assert set(functions) | set(classes) | reexports == set(members)
    assert ast.get_docstring(tree) == de.__doc__


def registered_callables():
    for name, obj in public(de).items():
        if is_native_function(obj):
            yield pytest.param(name, None, obj, id=name)
        elif isinstance(obj, type):
            for method, fn in vars(obj).items():
                if is_native_function(fn):
                    yield pytest.param(name, method, fn, id=f"{name}.{method}")


@pytest.mark.parametrize("owner,name,fn", list(registered_callables()))
def test_stub_signature_and_docstring_match_the_runtime(owner, name, fn):
    _, functions, classes, _ = stub_module_members()
    if name is None:
        stub = functions[owner]
    else:
        methods = {n.name: n for n in classes[owner].body if isinstance(n, ast.FunctionDef)}
        stub = methods[name]
    assert same_signature(stub, runtime_signature(fn)), ast.unparse(stub)
    assert ast.get_docstring(stub) == runtime_docstring(fn)


@pytest.mark.parametrize("cls", [de.FieldPlan, de.RowPlan], ids=lambda c: c.__name__)
def test_stub_class_has_exactly_the_registered_methods(cls):
    _, _, classes, _ = stub_module_members()
    stub_methods = {n.name for n in classes[cls.__name__].body if isinstance(n, ast.FunctionDef)}
    assert stub_methods == {k for k, v in vars(cls).items() if is_native_function(v)}


@pytest.mark.parametrize("group", GROUPS)
def test_constant_group_stub_gives_every_name_and_value(group):
    tree = parse_stub(f"{group}.pyi")
    stubbed = {
        n.target.id: ast.literal_eval(n.value)
        for n in tree.body
        if isinstance(n, ast.AnnAssign)
        and isinstance(n.annotation, ast.Name)
        and n.annotation.id == "int"
    }
    runtime = getattr(de, group)
    assert stubbed == public(runtime)
    assert ast.get_docstring(tree) == runtime.__doc__


# stubtest cannot introspect nanobind's function objects (from 3.13 on, inspect reports the
# generic (*args, **kwargs) of their __call__) nor model its metaclass; these findings are the
# library's shape, not a stub fault (the signatures are compared above).
KNOWN_STUBTEST_FINDINGS = [
    (re.compile(r"velmora\._dataengine\.(\w+) is not a function"), is_native_function),
    (
        re.compile(r'velmora\._dataengine\.(\w+) is inconsistent, '
                   r'stub does not have \*\*?(args|kwargs) parameter "(args|kwargs)"'),
        is_native_function,
    ),
    # A class without a constructor (Decline) refuses every call through the library's own
    # generic __init__.
    (
        re.compile(r'velmora\._dataengine\.(\w+)\.__init__ is inconsistent, '
                   r'stub does not have \*args parameter "args"'),
        lambda obj: isinstance(obj, type) and type(obj).__name__ == "nb_type",
    ),
    (
        re.compile(r"velmora\._dataengine\.(\w+) is inconsistent, metaclass differs"),
        lambda obj: isinstance(obj, type) and type(obj).__name__ == "nb_type",
    ),
]


def is_known_finding(line):
    for pattern, applies in KNOWN_STUBTEST_FINDINGS:
        m = pattern.fullmatch(line)
        if m and applies(getattr(de, m.group(1), None)):
            return True
    return False


def test_stubtest_finds_nothing_beyond_the_bindings_shape(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "--ignore-disjoint-bases",
         "velmora._dataengine"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    findings = [line for line in proc.stdout.splitlines() if line.strip()]
    assert not proc.stderr.strip(), proc.stderr
    unexpected = [line for line in findings if not is_known_finding(line)]
    assert not unexpected, proc.stdout


# Each snippet holds one mistake that a precise stub must report, with mypy's error code.
MISTAKES = {
    "code_as_str": ('de.RowPlan().add("k", "a", "2", 0)', "arg-type"),
    "unknown_constant": ("de.TypeCode.INTEGER", "attr-defined"),
    "missing_required_args": ('de.FieldPlan().add("n", 1, 0, 0)', "call-arg"),
    "surplus_arg": ("de.noop(1)", "call-arg"),
    "unknown_keyword": ('de.convert(code=2, value="1")', "call-arg"),
    "flag_is_int": ("x: str = de.FieldFlags.TRIM", "assignment"),
    "len_is_int": ('y: str = len(de.RowPlan())', "assignment"),
    "unknown_method": ("de.FieldPlan().validate({})", "attr-defined"),
    "set_model_arity": ("de.RowPlan().set_model(object, print)", "call-arg"),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy --strict run over the typed framework example and every mistake snippet."""
    work = tmp_path_factory.mktemp("mypy")
    files = [str(TYPED_DIR / "framework.py")]
    for name, (snippet, _) in MISTAKES.items():
        path = work / f"mistake_{name}.py"
        path.write_text(f"from velmora import _dataengine as de\n\n{snippet}\n")
        files.append(str(path))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(work / ".cache"), *files],
        capture_output=True, text=True, cwd=work, timeout=300,
    )
    errors = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m:
            errors.setdefault(Path(m.group(1)).stem, []).append((int(m.group(2)), m.group(3)))
    return proc, errors


def test_typed_framework_example_passes_mypy_strict(mypy_report):
    proc, errors = mypy_report
    assert "framework" not in errors, proc.stdout
    assert "import-untyped" not in proc.stdout and "import-not-found" not in proc.stdout


@pytest.mark.parametrize("name", list(MISTAKES))
def test_mypy_reports_each_mistake_through_the_stub(mypy_report, name):
    proc, errors = mypy_report
    assert errors.get(f"mistake_{name}") == [(3, MISTAKES[name][1])], proc.stdout


def test_typed_framework_example_runs():
    # Loaded by path under a name of its own, so it can shadow no other test's module.
    spec = importlib.util.spec_from_file_location("typed_framework_example",
                                                  TYPED_DIR / "framework.py")
    framework = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(framework)
    books = framework.main()
    assert [b.__dict__["title"] for b in books] == ["Dune"]
    author = books[0].__dict__["author"]
    assert (author.pk, author.field_name, author.owner_model_name) == (7, "author", "Book")
