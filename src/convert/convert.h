#pragma once

// Everything other subsystems may use from value conversion.

#include "common/outcome.h"

#include <cstdint>

namespace velmora {

// Process-wide record of what every conversion needs from the standard library, and every name
// the engine calls or stores by. Filled once at start-up, never released, only read afterwards.
struct TypeCache {
    PyObject *date_fromisoformat;
    PyObject *datetime_fromisoformat;
    PyObject *time_fromisoformat;
    PyObject *date_type;
    PyObject *datetime_type;
    PyObject *time_type;
    PyObject *timedelta_type;
    PyObject *decimal_type;
    PyObject *json_loads;
    PyObject *uuid_type;
    PyObject *safe_uuid_unknown;
    PyObject *uuid_int_slot;
    PyObject *uuid_is_safe_slot;
    PyObject *object_new;         // object.__new__
    PyObject *type_instancecheck; // type.__instancecheck__
    // Where uuid.UUID keeps int and is_safe inside an instance, when both are plain object
    // slots; 0 when the descriptors must be asked.
    Py_ssize_t uuid_int_offset;
    Py_ssize_t uuid_is_safe_offset;
    // Interned names.
    PyObject *name_int;
    PyObject *name_is_safe;
    PyObject *name_search;
    PyObject *name_is_finite;
    PyObject *name_as_tuple;
    PyObject *name_seconds;
    PyObject *name_new;
    PyObject *name_instancecheck;
    PyObject *name_original_values;
    PyObject *name_field_name;
    PyObject *name_owner_model_name;
    bool ready;
};

const TypeCache &type_cache();
// True when the cache is complete; false with a Python exception set.
bool ensure_type_cache();

// OK: a new uuid.UUID; DECLINE: not canonical text; ERROR: exception set.
Coerced uuid_fast_path(PyObject *value);

// Conversion behind convert(): a value or an error, never a decline.
Coerced convert_value(uint8_t code, PyObject *raw);

// What hydration did with one non-None column value: the outcome, and whether the path it took
// can run Python code (a constructor or parser written in Python, a value's own __str__ or
// __bool__). A row plan decides from it, value by value, what it may still assume about the
// instance it is filling and the row it is reading. Making an object starts no collection (the
// interpreter collects where Python code runs), so a native path that makes one runs none.
struct Hydrated {
    Coerced outcome;
    bool may_have_run_python;
};
using HydrateFn = Hydrated (*)(PyObject *value);
struct HydrationRule {
    HydrateFn hydrate;
    // Hands back the value it was given, whatever it is: the value is stored as read.
    bool keeps_value;
    // False for a code that hydration does not handle: every value other than None declines.
    bool handled;
};
// The hydration rule of a code, chosen once when a column is added: a column's hydrate_value.
HydrationRule hydration_rule(uint8_t code);

} // namespace velmora
