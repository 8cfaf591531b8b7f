"""Shared test tools: leak measurement and crash isolation."""

import gc
import subprocess
import sys
import textwrap

# Without pymalloc (PYTHONMALLOC=malloc, as the sanitizer and valgrind runs have it) the
# interpreter counts no blocks at all, so a growth check there measures nothing.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0


def allocated_blocks_growth(fn, calls=2000, rounds=3):
    """Run fn() `calls` times per round and return the smallest block growth seen in a round.

    The first round warms caches (interned strings, free lists); taking the minimum over later
    rounds keeps one stray allocation elsewhere from failing a test, while a leak of one block
    per call shows up as a growth of at least `calls`. Where blocks are not counted, fn() still
    runs, a few times, and the growth is 0.
    """
    if not COUNTS_BLOCKS:
        for _ in range(3):
            fn()
        return 0
    for _ in range(calls):
        fn()
    growth = []
    for _ in range(rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            fn()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def assert_no_leak(fn, calls=2000, slack=50):
    growth = allocated_blocks_growth(fn, calls)
    assert growth < slack, f"{growth} blocks kept after {calls} calls"


def run_isolated(code, timeout=120):
    """Run code in a fresh interpreter, so that a crash fails one test, not the whole run.

    Returns the completed process; the code signals success by exiting 0.
    """
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_runs_clean(code, timeout=120):
    proc = run_isolated(code, timeout)
    assert proc.returncode == 0, (
        f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    )
    return proc
