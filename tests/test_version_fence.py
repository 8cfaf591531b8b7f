"""The fast paths that read interpreter internals are built only where they were verified.

A normal build on CPython 3.12 or 3.13 runs each of them; a build with every one forced off
(make test-plain, which sets VELMORA_PLAIN_PATHS for the tests) runs the original calls alone,
as a build for any later version does, and the rest of the suite checks that its results are
the same.
"""

import os
import sys

from velmora import _dataengine as de

PATHS = [
    "json_route",
    "iso_parsers",
    "uuid_int_from_bytes",
    "uuid_slot_writes",
    "isinstance",
    "pattern_search",
    "original_values_store",
    "presized_dict",
    "placeholder_init",
    "dump_reads",
    "reader_budget",
    "result_dict",
    "payload_walk",
    "enum_text",
    "iso_objects",
    "ascii_str",
    "compact_int",
]
VERIFIED = sys.version_info[:2] in {(3, 12), (3, 13)}
PLAIN = bool(os.environ.get("VELMORA_PLAIN_PATHS"))


def test_each_fast_path_is_built_exactly_where_verified():
    assert de._fast_paths() == dict.fromkeys(PATHS, VERIFIED and not PLAIN)


def test_the_diagnostics_come_after_the_module_surface():
    names = [n for n in vars(de) if not n.startswith("__")]
    private = [n for n in names if n.startswith("_")]
    assert private == [
        "_fast_paths",
        "_json_route_answers",
        "_fail_new",
        "_stop_failing_new",
        "_json_frame_bound",
    ]
    assert names[-len(private) :] == private
