#pragma once

// execute_json(): a payload given as JSON text, validated as execute(json.loads(data)) would
// validate it, or declined.

#include "field_plan/field_plan.h"

namespace velmora {

// OK with the result dict, DECLINE (no exception set) or ERROR (exception set). `data` is a
// borrowed str, bytes or bytearray; anything else declines.
Coerced validate_json(FieldPlan &plan, PyObject *data);

} // namespace velmora
