"""The exit-report check that every `make test` run goes through (tools/exit_report_check.py).

nanobind reports extension objects still alive when the interpreter shuts down. The report comes
from an exit hook that runs after the interpreter is gone, so a leaked plan cannot fail a test
from inside the process: the check runs the test process and reads its standard error instead.
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parent.parent / "tools" / "exit_report_check.py"

if not CHECK.is_file():
    pytest.skip("not run from a source checkout", allow_module_level=True)

LEAK_A_PLAN = """
import ctypes
from velmora import _dataengine as de
plan = de.RowPlan()
ctypes.pythonapi.Py_IncRef(ctypes.py_object(plan))  # a reference nothing will ever release
"""


def checked(code):
    """Run code in a fresh interpreter under the check."""
    return subprocess.run(
        [sys.executable, str(CHECK), sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("status", [0, 3])
def test_a_plan_leaked_at_exit_fails_the_run(status):
    proc = checked(LEAK_A_PLAN + f"print('output'); raise SystemExit({status})")
    assert proc.returncode == (status or 1), proc.stderr
    # The report itself is relayed, and the output is untouched.
    assert "leaked instance" in proc.stderr and '"velmora._dataengine.RowPlan"' in proc.stderr
    assert "objects of the extension were still alive at interpreter exit" in proc.stderr
    assert proc.stdout == "output\n"


@pytest.mark.parametrize(
    "code",
    [
        "plan = de.RowPlan(); field = de.FieldPlan()",  # module globals go at shutdown
        "class M: pass\nM.plan = de.RowPlan(); M.plan.set_model(M, print, 'M')",  # a cycle
        "import sys; sys.stderr.write('ordinary text on stderr\\n')",
    ],
    ids=["globals", "cycle-through-a-class", "stderr-text"],
)
def test_plans_released_by_shutdown_pass(code):
    proc = checked("from velmora import _dataengine as de\n" + code)
    assert proc.returncode == 0, proc.stderr
    assert "nanobind" not in proc.stderr


def test_the_status_of_the_command_is_kept():
    proc = checked("import sys; sys.stderr.write('boom\\n'); sys.exit(5)")
    assert proc.returncode == 5
    assert proc.stderr == "boom\n"


def test_a_command_killed_by_a_signal_fails_with_the_shells_status():
    proc = checked("import os, signal; os.kill(os.getpid(), signal.SIGTERM)")
    assert proc.returncode == 128 + 15


def test_a_plan_leaked_in_a_worker_process_fails_the_run(tmp_path):
    # make test spreads the suite over pytest-xdist workers: their exit reports count too.
    (tmp_path / "test_leak.py").write_text(
        "def test_leak():\n"
        + textwrap.indent(textwrap.dedent(LEAK_A_PLAN), "    ")
        + "\ndef test_other():\n    pass\n"
    )
    proc = subprocess.run(
        [sys.executable, str(CHECK), sys.executable, "-m", "pytest", "-q", "-n", "2"]
        + ["-p", "no:cacheprovider", "test_leak.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert "2 passed" in proc.stdout, proc.stdout + proc.stderr
    assert proc.returncode == 1, proc.stderr
    assert '"velmora._dataengine.RowPlan"' in proc.stderr
