"""Torture of both plans by the Python code they call back into, each case in a child
interpreter: BaseException subclasses raised at every callback site, and seeded random mixes of
re-entrant actions (mutating the plan, the input and its containers, nested calls, garbage
collection, dropping the last reference to what is being processed)."""

import os

import pytest
import torture_sites
from helpers import assert_runs_clean

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"import sys; sys.path.insert(0, {HERE!r})\nimport torture_sites as ts\n"


@pytest.mark.parametrize("site", sorted(torture_sites.ROW_SITES))
def test_row_plan_callback_raising_any_base_exception(site):
    assert_runs_clean(PRELUDE + f"ts.torture_site(ts.ROW_SITES, {site!r})")


@pytest.mark.parametrize("site", sorted(torture_sites.FIELD_SITES))
def test_field_plan_callback_raising_any_base_exception(site):
    assert_runs_clean(PRELUDE + f"ts.torture_site(ts.FIELD_SITES, {site!r})")


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("plan", ["row", "field"])
def test_random_reentrant_actions_at_every_site(plan, seed):
    assert_runs_clean(PRELUDE + f"ts.{plan}_chaos({seed})", timeout=300)
