#pragma once

// Row hydration: one model instance per row, column by column in plan order.

#include "row_plan/row_plan.h"

namespace velmora {

// OK with the list of instances, DECLINE (no exception set) or ERROR (exception set).
Coerced hydrate_rows(RowPlan &plan, PyObject *rows);
// The same for rows given as exact tuples or lists, item i being column i's value. `names`: null,
// or a list or tuple of the items' column names, which must be the plan's keys in order (else
// DECLINE, COLUMNS_MISMATCH, before any row is read).
Coerced hydrate_tuples(RowPlan &plan, PyObject *rows, PyObject *names);

} // namespace velmora
