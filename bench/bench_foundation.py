"""Foundation benchmarks: the UUID fast path and the fixed cost of a call into the module.

Each figure is a ratio against a peer measured in the same run:
- uuid_from_string(s) against uuid.UUID(s) on canonical text (target: at least 8x faster);
- noop() against sys.getrecursionlimit(), a C function taking no arguments (target: at most
  1.5x its cost), and, for reference, against gc.isenabled(), which allocates nothing.
"""

import gc
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import compare, report  # noqa: E402

from velmora import _dataengine as de  # noqa: E402

# Calls per timed batch: the loop that drives the batches costs as much as a C call, so each
# batch repeats the call this many times and the loop's share stays small on both sides.
UNROLL = 50


def batch(fn, *args):
    """A no-argument function that calls fn(*args) UNROLL times."""
    names = ", ".join(f"a{i}" for i in range(len(args)))
    call = f"fn({names})"
    src = f"def run(fn=fn, {', '.join(f'a{i}=a{i}' for i in range(len(args)))}):\n"
    src += "".join(f"    {call}\n" for _ in range(UNROLL))
    env = {"fn": fn, **{f"a{i}": a for i, a in enumerate(args)}}
    exec(src.replace("(fn=fn, )", "(fn=fn)"), env)
    return env["run"]


def run(quick=False):
    number = 400 if quick else 4000
    repeat = 3 if quick else 9
    text = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
    assert de.uuid_from_string(text) == uuid.UUID(text)

    rows = [
        compare(
            "uuid_from_string(s) vs uuid.UUID(s), canonical text",
            batch(de.uuid_from_string, text),
            batch(uuid.UUID, text),
            max(number // 10, 1),
            repeat,
            target=">= 8x faster",
            check=lambda speedup: speedup >= 8,
        ),
        compare(
            "noop() vs sys.getrecursionlimit()",
            batch(de.noop),
            batch(sys.getrecursionlimit),
            number * 10,
            repeat,
            target="<= 1.5x its cost",
            check=lambda speedup: speedup >= 1 / 1.5,
        ),
        # sys.getrecursionlimit() builds a new int for its result (1000 is not a cached small
        # int); gc.isenabled() returns a bool singleton, so it shows the bare call cost.
        compare(
            "noop() vs gc.isenabled() (no allocation, for reference)",
            batch(de.noop),
            batch(gc.isenabled),
            number * 10,
            repeat,
        ),
    ]
    for r in rows:
        r.ours /= UNROLL
        r.peer /= UNROLL
    return rows


if __name__ == "__main__":
    report(run(quick="--quick" in sys.argv))
