#pragma once

// Validation of whole payloads and of the values of NESTED fields, entry by entry in plan order.

#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

namespace velmora {

// OK with a new result dict, DECLINE (no exception set) or ERROR (exception set).
Coerced validate_payload(FieldPlan &plan, PyObject *payload);

// A LIST, SET or TUPLE field's converted items, in a full list that nothing else holds, shaped
// as the field's container and its item counts checked.
Coerced finish_sequence(const FieldEntry &entry, Ref items);

// A present, non-None value of a NESTED field: validated by the nested plan.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value);

// Puts a field's entry into `result` from the payload's value for it, `value`: its default, None
// or nothing when `value` is null (the payload does not have it), None for None where the field
// may be null, else the converted value, constraints checked. A decline or an error is the
// walk's. The caller keeps `value` alive: conversion may run Python code.
Status store_field(PyObject *result, const FieldEntry &entry, PyObject *value);
// A field's failure `s`, noted with where it was (`value` may be null) when it is a decline
// being explained.
Status field_declined(const FieldEntry &entry, Status s, PyObject *value);

} // namespace velmora
