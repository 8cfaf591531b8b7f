"""Torture of both plans by the Python code they call back into, each case in a child
process: BaseException subclasses raised at every callback site, and seeded random mixes of
re-entrant actions (mutating the plan, the input and its containers, nested calls, garbage
collection, dropping the last reference to what is being processed)."""

import pytest
import torture_sites as ts
from helpers import run_in_child


@pytest.mark.parametrize("site", sorted(ts.ROW_SITES))
def test_row_plan_callback_raising_any_base_exception(site):
    run_in_child(ts.torture_site, ts.ROW_SITES, site)


@pytest.mark.parametrize("site", sorted(ts.FIELD_SITES))
def test_field_plan_callback_raising_any_base_exception(site):
    run_in_child(ts.torture_site, ts.FIELD_SITES, site)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("plan", ["row", "field"])
def test_random_reentrant_actions_at_every_site(plan, seed):
    chaos = ts.row_chaos if plan == "row" else ts.field_chaos
    run_in_child(chaos, seed, timeout=300)
