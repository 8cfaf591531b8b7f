#pragma once

// Validation of whole payloads and of the values of NESTED fields, entry by entry in plan order.

#include "field_plan/field_plan.h"

namespace velmora {

// OK with a new result dict, DECLINE (no exception set) or ERROR (exception set).
Coerced validate_payload(FieldPlan &plan, PyObject *payload);

// A present, non-None value of a NESTED field: validated by the nested plan.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value);

// The value stored for a present, non-None value of a field, constraints checked.
Coerced field_value(const FieldEntry &entry, PyObject *value);
// A field's decline, with where it was for an explanation.
Coerced field_declined(const FieldEntry &entry, Coerced c, PyObject *value);

} // namespace velmora
