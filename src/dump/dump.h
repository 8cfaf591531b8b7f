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
    size_t built_for = 0; // the number of entries these keys describe
    // Per entry, followed by kKeyPadding zero bytes; empty when its name is not a writable str.
    static constexpr size_t kKeyPadding = 32;
    std::vector<std::string> keys;
    bool unique = true; // no two entries share a name

    // How each field is read from the instances of the class last met, kept while the class
    // (and every class on its MRO) stays unchanged: its version tag says so.
    enum Read : uint8_t {
        FROM_DICT,   // the class defines nothing under the name: the instance's __dict__
        FROM_SLOT,   // a __slots__ member: the object at its offset
        GENERIC,     // a plain class value: the interpreter's own lookup
        NAME_NOT_STR // getattr() would refuse the name
    };
    struct SourceClass {
        PyTypeObject *type = nullptr;
        unsigned int version = 0; // 0: nothing kept
        bool handled = false;     // no field is read through a descriptor's code
        size_t unhandled = 0;     // else the first field that would be
        std::vector<Read> reads;
        std::vector<Py_ssize_t> offsets; // FROM_SLOT: where the member is
    };
    SourceClass last_class;
};

// OK with a new bytes object, DECLINE (nothing pending) or ERROR (exception set). `value` is one
// source (a dict, or an object whose attributes are read) or a list of sources and Nones.
Coerced dump_json(FieldPlan &plan, PyObject *value);

// Looks up what the writer needs once per process; false with an exception set.
bool prepare_dump();

} // namespace velmora
