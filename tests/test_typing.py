"""The installed type stubs: present, true to the runtime module, and usable under mypy --strict."""

import difflib
import importlib.util
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest
import surface
from velmora import _dataengine as de

STUB_DIR = Path(de.__file__).parent / "_dataengine"
GROUPS = surface.group_names()
TYPED_DIR = Path(__file__).parent / "typed"


def is_native_function(obj):
    return type(obj).__name__ in ("nb_func", "nb_method")


def test_installed_package_holds_stubs_and_marker():
    expected = {"__init__.pyi", "py.typed"} | {f"{g}.pyi" for g in GROUPS}
    assert {p.name for p in STUB_DIR.iterdir()} == expected
    assert expected == {"py.typed", *surface.reference_files()}
    # The namespace portion itself stays free of package markers shared with other portions.
    assert not (STUB_DIR.parent / "__init__.py").exists()
    assert not (STUB_DIR.parent / "py.typed").exists()


def test_generated_stubs_are_the_reference():
    installed = {p.name: p.read_text() for p in sorted(STUB_DIR.glob("*.pyi"))}
    reference = surface.reference_files()
    assert sorted(installed) == sorted(reference), "run `make stubs-update` and review the diff"
    for name, text in installed.items():
        diff = "".join(
            difflib.unified_diff(
                reference[name].splitlines(keepends=True),
                text.splitlines(keepends=True),
                f"tests/reference/_dataengine/{name}{surface.SUFFIX}",
                f"installed {name}",
            )
        )
        assert not diff, f"run `make stubs-update` and review the diff:\n{diff}"


def public(obj):
    return {k: v for k, v in vars(obj).items() if not k.startswith("_")}


def test_reference_names_every_public_member_of_the_module():
    members = public(de)
    functions = {e.name for e in surface.functions()}
    # The stub's NewTypes are functions at run time, as a NewType is there.
    value_types = set(surface.value_types())
    classes = set(surface.classes())
    groups = set(surface.group_names())
    assert functions | value_types == {k for k, v in members.items() if is_native_function(v)}
    assert classes == {k for k, v in members.items() if isinstance(v, type)}
    assert groups == {k for k, v in members.items() if isinstance(v, types.ModuleType)}
    assert functions | value_types | classes | groups == set(members)


@pytest.mark.parametrize("name", ["TypeCodeValue", "ContainerKindValue"])
def test_the_stubs_new_types_exist_at_run_time_and_return_their_argument(name):
    make = getattr(de, name)
    assert name in surface.value_types()
    text = object()
    assert make(2) == 2 and make(text) is text and make(None) is None
    # After every other name of the module, as entries that are not the module's own come.
    names = list(vars(de))
    assert names.index(name) > names.index("RowPlan")


def test_an_annotation_with_a_new_type_resolves_at_run_time():
    # Without postponed annotations the annotation is evaluated at definition time.
    code = (
        "import typing\n"
        "from velmora import _dataengine as de\n"
        "def column(code: de.TypeCodeValue, kind: de.ContainerKindValue) -> None: ...\n"
        "hints = typing.get_type_hints(column)\n"
        "assert hints['code'] is de.TypeCodeValue, hints\n"
        "assert de.TypeCodeValue(de.TypeCode.INT) == 2\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_the_new_types_cost_the_import_nothing():
    # typing.NewType itself would bring the import of typing into every start-up.
    code = "import sys\nfrom velmora import _dataengine\nprint('typing' in sys.modules)\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "False", proc.stderr


@pytest.mark.parametrize("group", GROUPS)
def test_reference_gives_every_constant_of_each_group_with_its_value(group):
    doc, constants = surface.group(group)
    runtime = getattr(de, group)
    assert dict(constants) == public(runtime)
    assert doc == runtime.__doc__


def named(applies):
    """A finding's test on the module member that it names."""
    return lambda m: applies(getattr(de, m.group(1), None))


def new_type_at_run_time(m):
    return m.group(1) in surface.value_types() and is_native_function(getattr(de, m.group(1)))


def constant_of_its_own_type(m):
    group, name, value = m.groups()
    runtime = getattr(getattr(de, group, None), name, None)
    return (
        surface.group_type(group) in surface.value_types()
        and type(runtime) is int
        and runtime == int(value)
    )


# stubtest cannot introspect nanobind's function objects (from 3.13 on, inspect reports the
# generic (*args, **kwargs) of their __call__) nor model its metaclass; these findings are the
# library's shape, not a stub fault (the signatures are compared above).
KNOWN_STUBTEST_FINDINGS = [
    (re.compile(r"velmora\._dataengine\.(\w+) is not a function"), named(is_native_function)),
    (
        re.compile(
            r"velmora\._dataengine\.(\w+) is inconsistent, "
            r'stub does not have \*\*?(args|kwargs) parameter "(args|kwargs)"'
        ),
        named(is_native_function),
    ),
    # A class without a constructor (Decline) refuses every call through the library's own
    # generic __init__.
    (
        re.compile(
            r"velmora\._dataengine\.(\w+)\.__init__ is inconsistent, "
            r'stub does not have \*args parameter "args"'
        ),
        named(lambda obj: isinstance(obj, type) and type(obj).__name__ == "nb_type"),
    ),
    (
        re.compile(r"velmora\._dataengine\.(\w+) is inconsistent, metaclass differs"),
        named(lambda obj: isinstance(obj, type) and type(obj).__name__ == "nb_type"),
    ),
    # The constants of TypeCode and ContainerKind are plain ints at run time; the stub gives
    # each group a type of its own (TypeCodeValue), a NewType, which is a function at run time.
    (re.compile(r"velmora\._dataengine\.(\w+) is not a type"), new_type_at_run_time),
    (
        re.compile(
            r"velmora\._dataengine\.(\w+)\.(\w+) variable differs from runtime type "
            r"Literal\[(\d+)\]"
        ),
        constant_of_its_own_type,
    ),
]


def is_known_finding(line):
    for pattern, applies in KNOWN_STUBTEST_FINDINGS:
        m = pattern.fullmatch(line)
        if m and applies(m):
            return True
    return False


ALLOWLIST = Path(__file__).resolve().parent.parent / "stubs" / "stubtest-allowlist.txt"


def allowlist_entries():
    lines = ALLOWLIST.read_text().splitlines()
    return [re.compile(line.strip()) for line in lines if line.strip() and line[0] != "#"]


def test_stubtest_finds_nothing_beyond_the_bindings_shape(tmp_path):
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "--concise",
            "--ignore-disjoint-bases",
            "velmora._dataengine",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    findings = [line for line in proc.stdout.splitlines() if line.strip()]
    assert not proc.stderr.strip(), proc.stderr
    unexpected = [line for line in findings if not is_known_finding(line)]
    assert not unexpected, proc.stdout
    # make stubtest's allowlist (in CI) excuses these findings, each of them, and nothing more.
    if ALLOWLIST.is_file():
        entries = allowlist_entries()
        paths = {line.split(" ", 1)[0] for line in findings}
        assert all(any(e.fullmatch(p) for e in entries) for p in paths), (paths, entries)
        assert all(any(e.fullmatch(p) for p in paths) for e in entries), (paths, entries)


# Each snippet holds one mistake that a precise stub must report, with mypy's error codes (one
# per error it gives for the snippet's line). Every snippet starts from the same imports.
SNIPPET_HEADER = (
    "from velmora import _dataengine as de\n"
    "from velmora._dataengine import ColumnFlags as C, ContainerKind as K, FieldFlags as F, "
    "TypeCode as T\n\n"
)
SNIPPET_LINE = SNIPPET_HEADER.count("\n") + 1
MISTAKES = {
    "code_as_str": ('de.RowPlan().add("k", "a", "2", 0)', "arg-type"),
    "unknown_constant": ("T.INTEGER", "attr-defined"),
    "missing_required_args": ('de.FieldPlan().add("n", T.STR, K.NONE, 0)', "call-arg"),
    "surplus_arg": ("de.noop(1)", "call-arg"),
    "unknown_keyword": ('de.convert(code=T.INT, value="1")', "call-arg"),
    "flag_is_int": ("x: str = F.TRIM", "assignment"),
    "len_is_int": ("y: str = len(de.RowPlan())", "assignment"),
    "unknown_method": ("de.FieldPlan().validate({})", "attr-defined"),
    "set_model_arity": ("de.RowPlan().set_model(object, print)", "call-arg"),
    # A type code and a container kind are ints at run time, where a swap cannot be seen; the
    # stub gives each its own type. Flags stay int, so a flag is caught where a code goes.
    "code_and_container_swapped": (
        'de.FieldPlan().add("tags", K.LIST, T.INT, F.REQUIRED, None, None, None, -1, -1)',
        ("arg-type", "arg-type"),
    ),
    "container_as_row_code": ('de.RowPlan().add("k", "a", K.LIST, 0)', "arg-type"),
    "container_as_convert_code": ('de.convert(K.SET, "1")', "arg-type"),
    "code_as_container": (
        'de.FieldPlan().add("n", T.STR, T.INT, 0, None, None, None, -1, -1)',
        "arg-type",
    ),
    "flag_and_code_swapped": ('de.RowPlan().add("k", "a", C.FK_WRAP, T.INT)', "arg-type"),
    "raw_int_as_code": ('de.RowPlan().add("k", "a", 2, 0)', "arg-type"),
    # execute takes what the engine handles and may return None for the Python path.
    "rows_not_a_list": ('de.RowPlan().execute({"id": 1})', "arg-type"),
    "payload_not_a_dict": ('de.FieldPlan().execute([("a", 1)])', "arg-type"),
    "rows_result_may_be_none": ("len(de.RowPlan().execute([]))", "arg-type"),
    "payload_result_may_be_none": ("de.FieldPlan().execute({}).items()", "union-attr"),
    "rows_result_is_a_list": ("z: dict[str, int] | None = de.RowPlan().execute([])", "assignment"),
    "payload_result_is_a_dict": ("w: list[int] | None = de.FieldPlan().execute({})", "assignment"),
    # The arguments the plans cannot use (they would decline or ignore them at run time).
    "pattern_as_str": (
        'de.FieldPlan().add("n", T.STR, K.NONE, 0, None, None, None, -1, -1, pattern="^a$")',
        "arg-type",
    ),
    "choices_as_list": (
        'de.FieldPlan().add("n", T.CHOICE, K.NONE, 0, None, None, None, -1, -1, choices=["a"])',
        "arg-type",
    ),
    "nested_plan_not_a_field_plan": (
        'de.FieldPlan().add("n", T.NESTED, K.NONE, 0, None, None, None, -1, -1, '
        "nested_plan=de.RowPlan())",
        "arg-type",
    ),
    "bound_as_str": (
        'de.FieldPlan().add("n", T.INT, K.NONE, 0, None, "0", None, -1, -1)',
        "arg-type",
    ),
    "model_cls_as_str": ('de.RowPlan().set_model("Book", print, "Book")', "arg-type"),
    "placeholder_not_callable": ('de.RowPlan().set_model(object, "print", "Book")', "arg-type"),
    "uuid_from_bytes": ('de.uuid_from_string(b"0a1b2c3d")', "arg-type"),
    "uuid_result_may_be_none": ('de.uuid_from_string("x").hex', "union-attr"),
    "stats_key_misspelt": ('de.RowPlan().stats()["call"]', "typeddict-item"),
    "stats_counts_are_ints": ('s: str = de.FieldPlan().stats()["declined"]["BLANK"]', "assignment"),
}


def expected_errors(name):
    codes = MISTAKES[name][1]
    return [(SNIPPET_LINE, code) for code in ((codes,) if isinstance(codes, str) else codes)]


# The tests that read this report share one xdist group, so that one worker runs mypy once.
@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy --strict run over the typed framework example and every mistake snippet."""
    work = tmp_path_factory.mktemp("mypy")
    files = [str(TYPED_DIR / "framework.py")]
    for name, (snippet, _) in MISTAKES.items():
        path = work / f"mistake_{name}.py"
        path.write_text(f"{SNIPPET_HEADER}{snippet}\n")
        files.append(str(path))
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--show-error-codes",
            "--cache-dir",
            str(work / ".cache"),
            *files,
        ],
        capture_output=True,
        text=True,
        cwd=work,
        timeout=300,
    )
    errors = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: (.*)  \[([\w-]+)\]$", line)
        if m:
            errors.setdefault(Path(m.group(1)).stem, []).append(
                (int(m.group(2)), m.group(4), m.group(3))
            )
    return proc, errors


@pytest.mark.xdist_group("mypy")
def test_typed_framework_example_passes_mypy_strict(mypy_report):
    proc, errors = mypy_report
    assert "framework" not in errors, proc.stdout
    assert "import-untyped" not in proc.stdout and "import-not-found" not in proc.stdout


@pytest.mark.xdist_group("mypy")
@pytest.mark.parametrize("name", list(MISTAKES))
def test_mypy_reports_each_mistake_through_the_stub(mypy_report, name):
    proc, errors = mypy_report
    found = [(line, code) for line, code, _ in errors.get(f"mistake_{name}", [])]
    assert found == expected_errors(name), proc.stdout


@pytest.mark.xdist_group("mypy")
def test_swapped_code_and_container_name_both_types(mypy_report):
    proc, errors = mypy_report
    messages = [message for _, _, message in errors["mistake_code_and_container_swapped"]]
    assert messages == [
        'Argument 2 to "add" of "FieldPlan" has incompatible type "ContainerKindValue"; '
        'expected "TypeCodeValue"',
        'Argument 3 to "add" of "FieldPlan" has incompatible type "TypeCodeValue"; '
        'expected "ContainerKindValue"',
    ], proc.stdout


def test_typed_framework_example_runs():
    # Loaded by path under a name of its own, so it can shadow no other test's module.
    spec = importlib.util.spec_from_file_location(
        "typed_framework_example", TYPED_DIR / "framework.py"
    )
    framework = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(framework)
    books = framework.main()
    assert [b.__dict__["title"] for b in books] == ["Dune"]
    author = books[0].__dict__["author"]
    assert (author.pk, author.field_name, author.owner_model_name) == (7, "author", "Book")
