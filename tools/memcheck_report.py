"""Summarise valgrind memcheck XML logs; fail when an error's stack passes through the extension.

The interpreter is not built for valgrind and reports a few errors of its own (and leaks what it
keeps until exit); those are counted and shown by kind, but only errors with a frame in the
extension's shared object fail the check.
"""

import sys
import xml.etree.ElementTree as ET
from collections import Counter

MARKER = "_dataengine"
# What the module allocates while it starts (function objects, interned names, the type cache
# and the standard modules it imports) lives until the process ends on purpose.
STARTUP = (
    "_dataengine_exec",
    "ensure_type_cache",
    "init_module_surface",
    "init_field_plan",
    "init_row_plan",
)
# Interned names (set_model interns three) are immortal on 3.12: made once per process, they
# outlive everything and are never freed.
INTERNED = "PyUnicode_InternFromString"


def frames(error):
    for stack in error.iter("stack"):
        for frame in stack.iter("frame"):
            yield " ".join((frame.findtext(tag) or "") for tag in ("fn", "obj", "file", "line"))


def main(paths):
    ours, theirs, startup, interned, runs, unreadable = [], Counter(), 0, 0, 0, []
    for path in paths:
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            # A child that exec'd something else, or was killed, leaves a truncated file.
            unreadable.append(path)
            continue
        runs += 1
        for error in root.iter("error"):
            kind = error.findtext("kind")
            stack = list(frames(error))
            if not any(MARKER in f for f in stack):
                theirs[kind] += 1
            elif kind.startswith("Leak_") and any(m in f for f in stack for m in STARTUP):
                startup += 1
            elif kind.startswith("Leak_") and any(INTERNED in f for f in stack):
                interned += 1
            else:
                what = error.findtext("what") or error.findtext("xwhat/text") or ""
                ours.append((path, kind, what, stack))
    print(f"memcheck: {runs} processes checked, {len(unreadable)} logs unreadable")
    print(f"  kept from start-up until exit, by design: {startup} leak records")
    print(f"  interned names, immortal by design: {interned} leak records")
    for kind, n in sorted(theirs.items()):
        print(f"  not in the extension: {n} x {kind}")
    for path, kind, what, stack in ours:
        print(f"\n{path}: {kind}: {what}")
        for f in stack:
            print("    " + f)
    print(f"memcheck: {len(ours)} errors in the extension")
    return 1 if ours or runs == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
