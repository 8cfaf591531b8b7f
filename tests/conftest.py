import os
import sys

import pytest

# Let test modules import the shared helpers module that sits beside them.
sys.path.insert(0, os.path.dirname(__file__))

from velmora import _dataengine as de  # noqa: E402

PLANS = (de.FieldPlan, de.RowPlan)


def holds_a_plan(value, depth=2):
    if isinstance(value, PLANS):
        return True
    if depth and isinstance(value, (list, tuple, set, frozenset)):
        return any(holds_a_plan(v, depth - 1) for v in value)
    if depth and isinstance(value, dict):
        return any(holds_a_plan(v, depth - 1) for v in value.values())
    return False


# Set in the worker processes of a parallel run (pytest-xdist).
IN_A_WORKER = "PYTEST_XDIST_WORKER" in os.environ


def pytest_collection_modifyitems(items):
    # A test marked `quiet` measures time or depends on what else runs (signals sent after a
    # delay, threads): beside other workers it would pass or fail by chance. make test runs
    # such tests one at a time after the parallel pass (tools/run_suite.py); a parallel run
    # started by hand shows them as skipped rather than running them there.
    if IN_A_WORKER:
        for item in items:
            if item.get_closest_marker("quiet"):
                item.add_marker(
                    pytest.mark.skip(
                        reason="needs a quiet process: run without -n (make test does)"
                    )
                )
    # A parametrize value lives as long as the session and beyond: pytest still holds it when
    # the interpreter shuts down, so nanobind reports the plan as leaked (make test then fails,
    # see tools/exit_report_check.py). Build plans inside the test or a fixture instead.
    for item in items:
        callspec = getattr(item, "callspec", None)
        if callspec is None:
            continue
        for name, value in callspec.params.items():
            if holds_a_plan(value):
                raise pytest.UsageError(
                    f"{item.nodeid}: parameter {name!r} holds a plan built at collection; "
                    "build it in the test (for instance from a factory in the parameter list)"
                )


def pytest_addoption(parser):
    parser.addoption(
        "--fuzz-stats",
        action="store_true",
        help="one line of Hypothesis statistics per test (used by make fuzz)",
    )


def pytest_configure(config):
    if config.getoption("fuzz_stats"):
        import fuzz_stats

        config.pluginmanager.register(fuzz_stats, "fuzz_stats")
