#pragma once

#include "common/plan_findings.h"
#include "row_plan/row_plan.h"

#include <vector>

namespace velmora {

// RowPlan.check(): the findings of the model binding, then of each column in plan order. False
// with an exception pending (a stop request raised by Python code that a check ran); add() and
// set_model() refuse to change the plan meanwhile.
bool check_row_plan(RowPlan &plan, std::vector<Finding> &out);

} // namespace velmora
