"""Foundation: the UUID fast path and the fixed cost of a call into the module.

- uuid_from_string(s) against uuid.UUID(s) on canonical text;
- noop() against sys.getrecursionlimit(), a C function taking no arguments (target: at most 1.5x
  its cost), and, for reference, against gc.isenabled(), which allocates nothing.
"""

import gc
import sys
import uuid

from timing import at_least, call, compare
from velmora import _dataengine as de

SECTION = "foundation"
UUID_TEXT = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"


def run(opts):
    assert de.uuid_from_string(UUID_TEXT) == uuid.UUID(UUID_TEXT)
    s = opts.settings
    yield compare(
        SECTION,
        "uuid_from_string(s) vs uuid.UUID(s), canonical text",
        call(de.uuid_from_string, UUID_TEXT),
        call(uuid.UUID, UUID_TEXT),
        s,
        target=at_least(10),
    )
    yield compare(
        SECTION,
        "noop() vs sys.getrecursionlimit()",
        de.noop,
        sys.getrecursionlimit,
        s,
        target=(1 / 1.5, "<= 1.5x its cost"),
    )
    # sys.getrecursionlimit() builds a new int for its result (1000 is not a cached small int);
    # gc.isenabled() returns a bool singleton, so it shows the bare call cost.
    yield compare(
        SECTION, "noop() vs gc.isenabled() (no allocation, for reference)", de.noop, gc.isenabled, s
    )
