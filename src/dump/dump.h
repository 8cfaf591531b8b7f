#pragma once

// FieldPlan.dump_json(): validated data and model instances written as JSON bytes, the bytes
// that the framework's serializer writes, or declined.

#include "common/outcome.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

struct FieldPlan;

// What dump_json() writes for each field of a plan, made by its first call after the last add():
// the key text `"name":` already escaped and encoded, for names that are exact str.
struct DumpKeys {
    size_t built_for = 0;          // the number of entries these keys describe
    std::vector<std::string> keys; // per entry; empty when its name is not a writable str
    bool unique = true;            // no two entries share a name
};

// OK with a new bytes object, DECLINE (nothing pending) or ERROR (exception set). `value` is one
// source (a dict, or an object whose attributes are read) or a list of sources and Nones.
Coerced dump_json(FieldPlan &plan, PyObject *value);

// Looks up what the writer needs once per process; false with an exception set.
bool prepare_dump();

} // namespace velmora
