#pragma once

// Validation by type code: the coercion of a value, of a container item, and the constraint
// check of a converted value, chosen per code in one table (coerce.cpp). Inputs are borrowed; an
// OK result is a new reference (possibly to the input itself).

#include "field_plan/field_plan.h"

namespace velmora {

// A present, non-None value of a NESTED field: validated by the nested plan (validate.cpp).
Coerced coerce_nested(const FieldEntry &entry, PyObject *value);

} // namespace velmora
