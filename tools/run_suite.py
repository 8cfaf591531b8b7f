"""Run the test suite in two passes: most tests spread over worker processes, then the few that
need a quiet process one at a time.

    python tools/run_suite.py [--jobs N|auto] [PYTEST_ARG ...]

Run from tests/ (the Makefile's test targets do). The first pass runs every test not marked
`quiet` under pytest-xdist with N workers (`auto`: one per core this process may run on), the
tests of one `xdist_group` (those sharing an expensive module fixture) in one worker; the
second runs the tests marked `quiet` (timing, signals from outside, threads, the exit report) in
one process with nothing else of the suite running beside it. The tests marked `network` (the
wheel builds of test_distribution.py) run in neither: `make test-distribution` runs them.

A `-m EXPR` among the arguments narrows both passes. The second pass runs even when the first
failed, so that one run shows every failure, unless the arguments ask to stop at the first
(`-x`, `--exitfirst`, `--maxfail`); Ctrl-C ends the run. The exit status is the first
failing pass's, 0 when every pass that found tests passed, or 5 (pytest's "no tests collected")
when neither found any. Each pass's standard error is this process's, so the exit-report check
(tools/exit_report_check.py) wrapped around this sees the report of every worker process.
"""

import signal
import subprocess
import sys

NO_TESTS = 5  # pytest's status when the selection is empty
INTERRUPTED = 2


def split_args(argv):
    """(jobs, the caller's marker expression or None, the other pytest arguments)."""
    jobs, marker, rest = "auto", None, []
    args = iter(argv)
    for arg in args:
        if arg == "--jobs":
            jobs = next(args, "auto")
        elif arg.startswith("--jobs="):
            jobs = arg.split("=", 1)[1]
        elif arg == "-m":
            marker = next(args, None)
        elif arg.startswith("-m") and len(arg) > 2:
            marker = arg[2:]
        else:
            rest.append(arg)
    return jobs, marker, rest


def selection(marker, own):
    return own if marker is None else f"({marker}) and {own}"


def passes(argv):
    jobs, marker, rest = split_args(argv)
    # The pass's own options come last, so that they win over the caller's.
    return [
        (
            "the tests that may run side by side",
            [
                *rest,
                "-m",
                selection(marker, "not quiet and not network"),
                "-n",
                jobs,
                "--dist",
                "loadgroup",
            ],
        ),
        (
            "the tests that need a quiet process, one at a time",
            [*rest, "-m", selection(marker, "quiet and not network"), "-n", "0"],
        ),
    ]


def run(args):
    # The child starts with the usual Ctrl-C handling (an ignored SIGINT would be inherited);
    # this process then waits for it, however the child answers a Ctrl-C.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    proc = subprocess.Popen([sys.executable, "-m", "pytest", *args])
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    return proc.wait()


def combined(statuses):
    failed = [s for s in statuses if s not in (0, NO_TESTS)]
    if failed:
        return failed[0] if failed[0] > 0 else 128 - failed[0]
    return NO_TESTS if all(s == NO_TESTS for s in statuses) else 0


def stops_at_a_failure(argv):
    return any(a in ("-x", "--exitfirst") or a.startswith("--maxfail") for a in argv)


def main(argv):
    statuses = []
    for title, args in passes(argv):
        print(f"run_suite.py: {title}", flush=True)
        status = run(args)
        statuses.append(status)
        if status == INTERRUPTED or status < 0:
            break
        if status not in (0, NO_TESTS) and stops_at_a_failure(argv):
            break
    return combined(statuses)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
