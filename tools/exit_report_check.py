"""Run a command and fail when an interpreter it runs reports objects still alive at exit.

    python tools/exit_report_check.py COMMAND [ARG...]

nanobind reports instances, types and functions of the extension that are still alive when the
interpreter shuts down ("nanobind: leaked 2 instances!"), from a C exit hook that runs after
every Python-level hook, so nothing inside the test process can see it. The command's standard
error is relayed as it comes (standard output is not touched), and a run whose standard error
held the report exits with status 1 even when the command itself succeeded.
"""

import os
import signal
import subprocess
import sys

# nanobind's own wording, printed from its exit hook (nb_internals.cpp).
MARKER = b"nanobind: leaked "
LINE = b"likely caused by a reference counting issue"


def relay(proc, out):
    """Copy the child's standard error to `out` as it arrives; True if the report was seen."""
    seen, tail = False, b""
    fd = proc.stderr.fileno()
    while chunk := os.read(fd, 65536):
        out.write(chunk)
        out.flush()
        window = tail + chunk
        seen = seen or MARKER in window or LINE in window
        tail = window[-max(len(MARKER), len(LINE)) :]
    return seen


def main(argv):
    if not argv:
        sys.exit(__doc__.strip())
    proc = subprocess.Popen(argv, stderr=subprocess.PIPE)
    # A Ctrl-C reaches the whole process group: the command handles it, and this waits for it.
    # (Ignored only after the start: an ignored SIGINT would be inherited.)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    seen = relay(proc, sys.stderr.buffer)
    rc = proc.wait()
    if rc < 0:
        rc = 128 - rc
    if seen:
        sys.stderr.write(
            "\nerror: objects of the extension were still alive at interpreter exit (the "
            "nanobind report above): a test keeps a plan until exit or a reference leaked\n"
        )
        return rc or 1
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
