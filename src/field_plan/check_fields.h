#pragma once

#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

#include <vector>

namespace velmora {

// FieldPlan.check(): the findings of each entry in plan order, those of a nested plan right
// after the field that nests it (each plan once, at the first path that reaches it). False with an
// exception pending (a stop request raised by Python code that a check ran); add() refuses to
// change the plans meanwhile.
bool check_field_plan(FieldPlan &plan, std::vector<Finding> &out);

} // namespace velmora
