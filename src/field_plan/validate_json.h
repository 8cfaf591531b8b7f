#pragma once

// execute_json(): a payload given as JSON text, validated as execute(json.loads(data)) would
// validate it, or declined.

#include "field_plan/field_plan.h"

#include <cstddef>
#include <utility>

namespace velmora {

// OK with the result dict, DECLINE (no exception set) or ERROR (exception set). `data` is a
// borrowed str, bytes or bytearray; anything else declines.
Coerced validate_json(FieldPlan &plan, PyObject *data);

// The bound on what a call's frames may take: `per_byte` bytes per byte of the document, and
// `at_least` bytes whatever its size. For the tests, which cross it with small documents;
// returns the bound it replaces.
std::pair<size_t, size_t> set_frame_bound(size_t per_byte, size_t at_least);

} // namespace velmora
