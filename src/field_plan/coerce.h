#pragma once

// Validation by type code: the coercion of a value, of a container item, and the constraint
// check of a converted value, chosen per code in one table (coerce.cpp). Inputs are borrowed; an
// OK result is a new reference (possibly to the input itself).

#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

namespace velmora {

// Chooses the entry's rules from its code and container; called once, when the field is added.
void bind_rules(FieldEntry &entry);

// isinstance(value, cls): OK with the value itself, DECLINE when it is not an instance, ERROR
// when the test raised.
Coerced instance_of(PyObject *value, PyObject *cls);

// What check() reports about the arguments that the entry's code reads, or ignores.
void check_field_rules(const FieldEntry &entry, EntryCheck &check);

} // namespace velmora
