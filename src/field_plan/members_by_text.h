#pragma once

// An ENUM field's members and a CHOICE field's choices found by the UTF-8 bytes of a text, so
// that a JSON token need not become a str, nor a str be hashed, to be looked up. Each answers
// only where its rule, given an exact str of those bytes, would run no Python code and give that
// very object; anywhere else it answers null and the caller hands the rule the str.

#include "field_plan/field_plan.h"

#include <cstddef>

namespace velmora {

// What coerce_enum gives an exact str of these bytes (borrowed, valid until Python code runs),
// or null: not found, or the maps may not be read this way now.
PyObject *enum_member_of_text(const FieldEntry &entry, const char *utf8, size_t size);

// The element of the field's frozenset that equals an exact str of these bytes (borrowed), or
// null: not found, or the choices may not be read this way.
PyObject *choice_of_text(const FieldEntry &entry, const char *utf8, size_t size);

} // namespace velmora
