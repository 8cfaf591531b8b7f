#pragma once

// Validation of whole payloads and of the values of NESTED fields, entry by entry in plan order.

#include "common/plan_findings.h"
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
// What check() reports about the entry's name, its container kind, its container constraints and
// its flags.
void check_field_shape(const FieldEntry &entry, EntryCheck &check);

} // namespace velmora
