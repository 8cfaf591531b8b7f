"""The benchmark program keeps working: one tiny run, with the peers as installed and with none."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench" / "bench.py"
EXTRAS = ("django", "pydantic_core", "msgspec", "matplotlib")

# Runs the program as a script after making every benchmark extra unimportable.
WITHOUT_EXTRAS = """
import runpy, sys
for name in {extras!r}:
    sys.modules[name] = None
sys.argv = [{bench!r}] + {args!r}
runpy.run_path({bench!r}, run_name="__main__")
"""


def installed(name):
    return importlib.util.find_spec(name) is not None


@pytest.mark.parametrize("extras", ["as installed", "none"])
def test_bench_runs_at_a_tiny_size(tmp_path, extras):
    args = ["--quick", "--sizes", "5", "--repeat", "1", "--out", str(tmp_path)]
    if extras == "none":
        cmd = [sys.executable, "-c",
               WITHOUT_EXTRAS.format(extras=EXTRAS, bench=str(BENCH), args=args)]
    else:
        cmd = [sys.executable, str(BENCH), *args]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr

    table = (tmp_path / "bench.txt").read_text()
    assert table.strip() in proc.stdout
    for row in ("noop", "uuid_from_string", "RowPlan.execute vs Python loop, mixed, 5 rows",
                "RowPlan.execute vs Python loop, INT/STR, 5 rows"):
        assert row in table
    assert "FieldPlan.execute vs Python validator, accept" in table
    assert "FAILED" not in table

    def available(name):
        return extras != "none" and installed(name)

    assert ("Django from_db, mixed, 5 rows" in table) == available("django")
    assert ("django not installed" in table) == (not available("django"))
    png = tmp_path / "bench.png"
    assert png.exists() == available("matplotlib")
    if png.exists():
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
