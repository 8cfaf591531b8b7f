#pragma once

// Validation of whole payloads and of the values of NESTED fields, entry by entry in plan order.

#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

namespace velmora {

// OK with a new result dict, DECLINE (no exception set) or ERROR (exception set).
Coerced validate_payload(FieldPlan &plan, PyObject *payload);

// A present, non-None value of a NESTED field: validated by the nested plan.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value);

// What the result holds for a field the payload does not have: its default, or None where it may
// be null (STORE, with `stored` set, borrowed); nothing (LEAVE_OUT); a required field is MISSING.
enum class Absent : uint8_t { STORE, LEAVE_OUT, MISSING };
inline Absent absent_field(const FieldEntry &entry, PyObject *&stored) {
    if (entry.flags & field_flags::HAS_DEFAULT) {
        stored = entry.default_value.get();
        return Absent::STORE;
    }
    if (entry.flags & field_flags::REQUIRED) return Absent::MISSING;
    if (entry.flags & field_flags::ALLOW_NULL) {
        stored = Py_None;
        return Absent::STORE;
    }
    return Absent::LEAVE_OUT;
}

// The value stored for a present, non-None value of a field, constraints checked.
Coerced field_value(const FieldEntry &entry, PyObject *value);
// A field's decline, with where it was for an explanation.
Coerced field_declined(const FieldEntry &entry, Coerced c, PyObject *value);
// What check() reports about the entry's name, its container kind, its container constraints and
// its flags.
void check_field_shape(const FieldEntry &entry, EntryCheck &check);

} // namespace velmora
