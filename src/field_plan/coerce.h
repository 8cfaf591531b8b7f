#pragma once

// The per-type-code coercions of payload validation. Inputs are borrowed; an OK result is a
// new reference (possibly to the input itself). DECLINE never leaves an exception set.

#include "common/ref.h"
#include "field_plan/field_plan.h"

#include <cstdint>

namespace velmora {

// Names and argument shapes the coercions call by; created once per process.
struct CoerceNames {
    PyObject *is_finite; // interned "is_finite"
    PyObject *as_tuple;  // interned "as_tuple"
    PyObject *seconds;   // interned "seconds", the keyword of timedelta(seconds=v)
};

// Fills the names on first use; false with a Python exception set. Runs at start-up, after the
// type cache has been filled.
bool ensure_coerce_names();
const CoerceNames &coerce_names();

Coerced coerce_str(PyObject *value, uint8_t flags);
Coerced coerce_int(PyObject *value);
Coerced coerce_float(PyObject *value);
Coerced coerce_iso(PyObject *value, PyObject *target_type, PyObject *parser);
Coerced coerce_uuid(PyObject *value);
Coerced coerce_decimal(PyObject *value);
Coerced coerce_bytes(PyObject *value);
Coerced coerce_duration(PyObject *value);
Coerced coerce_enum(const FieldEntry &entry, PyObject *value);

} // namespace velmora
