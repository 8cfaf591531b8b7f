"""The pre-commit hooks run the checks of `make lint` with the tools the `lint` extra pins."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PRE_COMMIT = ROOT / ".pre-commit-config.yaml"

if not PRE_COMMIT.is_file():
    pytest.skip("not run from a source checkout", allow_module_level=True)

HOOKS = PRE_COMMIT.read_text()


def test_hooks_pin_what_the_lint_extra_pins():
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    pins = set(re.findall(r"additional_dependencies: \[\"([^\"]+)\"\]", HOOKS))
    assert pins == set(extras["optional-dependencies"]["lint"])


def test_hooks_run_the_commands_of_make_lint():
    makefile = (ROOT / "Makefile").read_text()
    lint = makefile[makefile.index("\nlint:") :].split("\n\n", 1)[0]
    entries = re.findall(r"entry: (.+)", HOOKS)
    assert len(entries) == 3
    for entry in entries:
        command = entry.replace(" --force-exclude", "")
        assert f"/bin/{command} " in lint, command


def test_ruff_skips_the_build_folders_outside_a_git_work_tree():
    # ruff honours .gitignore only inside a git work tree: an unpacked sdist would lint the
    # virtual environments' scripts unless the configuration names the folders itself.
    excluded = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["ruff"]
    excluded = set(excluded["extend-exclude"])
    ignored = re.findall(r"^/([^\s]+?)/$", (ROOT / ".gitignore").read_text(), re.M)
    assert ignored, "the top-level folders of .gitignore"
    for folder in ignored:
        assert folder in excluded or folder.rstrip("*") + "*" in excluded, folder
