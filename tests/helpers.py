"""Shared test tools: leak measurement and crash isolation."""

import functools
import gc
import os
import pickle
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import warnings

# Without pymalloc (PYTHONMALLOC=malloc, as the sanitizer and valgrind runs have it) the
# interpreter counts no blocks at all, so a growth check there measures nothing.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0


# One leaked block per call grows a round by >= 200 blocks, four times the slack for stray ones.
LEAK_CALLS = 200
LEAK_SLACK = 50


def allocated_blocks_growth(fn, calls=LEAK_CALLS, rounds=3):
    """Run fn() `calls` times per round and return the smallest block growth seen in a round.

    The first round warms caches (interned strings, free lists); taking the minimum over later
    rounds keeps one stray allocation elsewhere from failing a test, while a leak of one block
    per call shows up as a growth of at least `calls`. Where blocks are not counted, fn() still
    runs, a few times, and the growth is 0.

    What exists before the first round is frozen (left out of the collections) while the rounds
    run, so each collection walks only what the calls made, not the whole test session.
    """
    if not COUNTS_BLOCKS:
        for _ in range(3):
            fn()
        return 0
    gc.collect()
    # A child process (run_in_child) froze the session before the test: that freeze stays.
    freeze = not _IN_CHILD
    if freeze:
        gc.freeze()
    try:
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
    finally:
        if freeze:
            gc.unfreeze()
    return min(growth)


def assert_no_leak(fn, calls=LEAK_CALLS, slack=LEAK_SLACK):
    growth = allocated_blocks_growth(fn, calls)
    assert growth < slack, f"{growth} blocks kept after {calls} calls"


def run_isolated(code, timeout=120):
    """Run program text in a fresh interpreter: for tests about start-up, import, or what counts
    from the top of a fresh stack. Anything else that could crash runs in a child process as a
    function (in_child, run_in_child).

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


class ChildFailed(AssertionError):
    """A test run in a child process died, hung, or failed in a way that cannot be re-raised."""


_IN_CHILD = False


def _child_main(fn, args, kwargs, out):
    global _IN_CHILD
    _IN_CHILD = True
    # The suite's objects stay out of the test's collections, as in a fresh interpreter, and
    # what the test leaves in cycles is collected before the child reports, so that a crash in
    # a finaliser or a dealloc is this test's.
    gc.freeze()
    try:
        outcome = ("returned", fn(*args, **kwargs))
        gc.collect()
    except BaseException as exc:  # every kind, KeyboardInterrupt and SystemExit too
        outcome = ("raised", exc, traceback.format_exc())
    try:
        data = pickle.dumps(outcome)
    except Exception:
        data = pickle.dumps(("raised", None, outcome[-1] if outcome[0] == "raised" else ""))
    sys.stdout.flush()
    sys.stderr.flush()
    with os.fdopen(out, "wb") as f:
        f.write(data)


def _read_all(fd, pid, timeout):
    chunks, deadline = [], time.monotonic() + timeout
    with os.fdopen(fd, "rb") as f:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([f], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise ChildFailed(f"the child process ran longer than {timeout} s and was killed")
            chunk = os.read(f.fileno(), 1 << 16)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def run_in_child(fn, *args, timeout=120, **kwargs):
    """fn(*args, **kwargs) in a forked child process; its result, or its exception re-raised.

    A crash (a signal such as SIGSEGV or SIGABRT, or an exit without a report) fails the calling
    test alone, with the signal named. The child starts from the suite's state as it is (modules
    imported, the engine loaded) with the earlier tests' garbage collected, and all of it frozen:
    the test's collections and gc.get_objects() see only what the test makes, as in a fresh
    interpreter. The stack below the test is the runner's, so a test that counts depth from the
    top of the stack runs program text in a fresh interpreter instead (run_isolated). The child
    leaves by os._exit, so nothing of pytest runs in it after the test.
    """
    __tracebackhide__ = True
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    read, write = os.pipe()
    with warnings.catch_warnings():
        if threading.active_count() == 1:
            # The only other thread is then a parallel run's message thread (pytest-xdist's,
            # started below the threading module): the child never touches what it holds and
            # leaves by os._exit, so fork's warning about other threads does not apply.
            warnings.filterwarnings(
                "ignore", "This process .* is multi-threaded", DeprecationWarning
            )
        pid = os.fork()
    if pid == 0:  # the child: never returns into the caller
        try:
            os.close(read)
            _child_main(fn, args, kwargs, write)
        finally:
            os._exit(0)
    os.close(write)
    data = _read_all(read, pid, timeout)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        raise ChildFailed(
            f"the child process was killed by signal {number} ({signal.Signals(number).name})"
        )
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or not data:
        raise ChildFailed(f"the child process exited with status {code} and no report")
    outcome = pickle.loads(data)
    if outcome[0] == "returned":
        return outcome[1]
    _, exc, child_traceback = outcome
    if not isinstance(exc, Exception):
        # Not re-raised: a KeyboardInterrupt or SystemExit from the child would stop the run.
        raise ChildFailed(f"the child process raised:\n{child_traceback}")
    exc.add_note(f"raised in the child process:\n{child_traceback}")
    raise exc


def in_child(fn=None, *, timeout=120):
    """Decorator: the test runs in a child process (run_in_child), so that a crash under
    re-entrancy fails that test, not the run. Parameters and fixtures are resolved in the parent
    and handed to the child as they are."""
    if fn is None:
        return functools.partial(in_child, timeout=timeout)

    @functools.wraps(fn)
    def test(*args, **kwargs):
        __tracebackhide__ = True
        return run_in_child(fn, *args, timeout=timeout, **kwargs)

    return test


def finalisers_in_collected_cycles(use, rounds=200):
    """Collects `rounds` cycles, each of a FieldPlan and a RowPlan that refer to an object whose
    finaliser calls use(field_plan, row_plan): the finaliser runs while the collector clears the
    cycle, when the plans may already be cleared. Returns how many times it ran."""
    from velmora import _dataengine as de

    T = de.TypeCode
    ran = []

    class User:
        def __del__(self):
            ran.append(True)
            use(self.fp, self.rp)

    for _ in range(rounds):
        fp, rp = de.FieldPlan(), de.RowPlan()
        u = User()
        u.fp, u.rp = fp, rp
        fp.add("a", T.STR, 0, 0, u, None, None, -1, -1)
        fp.add("n", T.NESTED, 0, 0, None, None, None, -1, -1, nested_plan=fp)
        rp.set_model(User, u, u)
        rp.add("k", "k", T.INT, 0)
        del fp, rp, u
        gc.collect()
    return len(ran)
