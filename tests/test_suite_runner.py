"""The two-pass suite run of every make test target (tools/run_suite.py): the tests that may run
side by side in worker processes, then the tests marked `quiet` alone, one at a time, and an exit
status that reports a failure of either pass."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parent.parent / "tools"
RUNNER = TOOLS / "run_suite.py"
CHECK = TOOLS / "exit_report_check.py"

if not RUNNER.is_file():
    pytest.skip("not run from a source checkout", allow_module_level=True)

spec = importlib.util.spec_from_file_location("run_suite", RUNNER)
run_suite = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run_suite)


@pytest.mark.parametrize(
    "statuses, expected",
    [
        ([0, 0], 0),
        ([0, 5], 0),  # no quiet test among those selected
        ([5, 0], 0),  # only quiet tests selected
        ([5, 5], 5),  # nothing selected at all
        ([1, 0], 1),  # a failure in the first pass is not hidden by the second
        ([0, 1], 1),
        ([5, 1], 1),
        ([2], 2),  # interrupted: the second pass did not run
        ([-9], 137),  # killed by a signal: the shell's status
        ([4, 4], 4),  # a usage error
    ],
)
def test_the_status_reports_a_failure_of_either_pass(statuses, expected):
    assert run_suite.combined(statuses) == expected


@pytest.mark.parametrize(
    "argv, jobs, rest, marker",
    [
        ([], "auto", [], None),
        (["--jobs", "3", "-q", "test_x.py"], "3", ["-q", "test_x.py"], None),
        (["--jobs=1", "-m", "not slow", "-x"], "1", ["-x"], "not slow"),
        (["-mfoo or bar"], "auto", [], "foo or bar"),
    ],
)
def test_each_pass_narrows_the_callers_selection(argv, jobs, rest, marker):
    (_, parallel), (_, serial) = run_suite.passes(argv)

    def narrowed(own):
        return own if marker is None else f"({marker}) and {own}"

    # Its own options come last, so that a caller's -n cannot put quiet tests in workers.
    assert parallel == [
        *rest,
        "-m",
        narrowed("not quiet and not network"),
        "-n",
        jobs,
        "--dist",
        "loadgroup",
    ]
    assert serial == [*rest, "-m", narrowed("quiet and not network"), "-n", "0"]


# A suite of its own: each test records the worker it ran in and when it ended.
SUITE = {
    "pytest.ini": """
        [pytest]
        markers =
            quiet: alone
            network: builds
    """,
    "conftest.py": """
        import json, os, time
        def record(name):
            entry = [name, os.environ.get("PYTEST_XDIST_WORKER"), time.time()]
            with open("log.jsonl", "a") as f:
                f.write(json.dumps(entry) + "\\n")
    """,
    "test_side.py": """
        import pytest
        from conftest import record
        @pytest.mark.parametrize("n", range(4))
        def test_side(n):
            record("side")
    """,
    "test_alone.py": """
        import os, pytest
        from conftest import record
        @pytest.mark.quiet
        def test_alone():
            record("quiet")
            assert os.environ.get("FAIL") != "quiet"
        @pytest.mark.network
        def test_build():
            record("network")
    """,
}


def outside_any_worker(**changes):
    """This process's environment without what marks a pytest-xdist worker: this test may run in
    one, and the run it starts must not take itself for one."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_XDIST_")}
    return env | changes


def run_in(folder, *args, env=None):
    for name, text in SUITE.items():
        (folder / name).write_text(textwrap.dedent(text))
    return subprocess.run(
        [sys.executable, str(CHECK), sys.executable, str(RUNNER), "--jobs", "2", "-q", *args],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
        env=env or outside_any_worker(),
    )


def log(folder):
    return [json.loads(line) for line in (folder / "log.jsonl").read_text().splitlines()]


def test_quiet_tests_run_alone_after_the_rest(tmp_path):
    proc = run_in(tmp_path, "-p", "no:cacheprovider")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    entries = log(tmp_path)
    side = [e for e in entries if e[0] == "side"]
    quiet = [e for e in entries if e[0] == "quiet"]
    assert len(side) == 4 and all(worker is not None for _, worker, _ in side)
    # Outside any worker, and once every worker is done.
    assert [worker for _, worker, _ in quiet] == [None]
    assert quiet[0][2] >= max(when for _, _, when in side)
    # The wheel builds are make test-distribution's.
    assert "network" not in [e[0] for e in entries]


def test_a_failing_quiet_test_fails_the_run(tmp_path):
    proc = run_in(tmp_path, "-p", "no:cacheprovider", env=outside_any_worker(FAIL="quiet"))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "1 failed" in proc.stdout


def test_a_quiet_test_in_a_parallel_run_started_by_hand_is_skipped_not_run():
    # The suite's own conftest keeps a quiet test out of worker processes.
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-n",
            "1",
            "-p",
            "no:cacheprovider",
            "-rs",
            "test_threads.py",
        ],
        cwd=Path(__file__).parent,
        capture_output=True,
        text=True,
        timeout=120,
        env=outside_any_worker(),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 skipped" in proc.stdout and "needs a quiet process" in proc.stdout
