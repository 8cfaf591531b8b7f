#pragma once

// What the dump reads from classes and the standard library, without running Python code.

#include "common/compat.h"
#include "common/ref.h"

namespace velmora {

// Names the dump looks up, interned once (prepare_dump_lookups()).
struct DumpNames {
    PyObject *utcoffset;
    PyObject *str;      // __str__
    PyObject *value;    // value
    PyObject *value_;   // _value_
    PyObject *qualname; // __qualname__
};
const DumpNames &dump_names();
// False with an exception set.
bool prepare_dump_lookups();

// The attribute that lookup on `type` finds on its MRO, borrowed, or null when no class on it
// defines the name. Calls no descriptor and runs no Python code; the result lives as long as the
// class that holds it keeps it.
inline PyObject *class_attr(PyTypeObject *type, PyObject *name) {
#if VELMORA_FAST_DUMP_READS
    return compat::type_lookup(type, name);
#else
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        if (!dict) continue;
        PyObject *found = PyDict_GetItemWithError(dict.get(), name);
        if (found) return found;
        PyErr_Clear();
    }
    return nullptr;
#endif
}

// The classes found in sys.modules when first met, or null while their module is not imported
// (then no instance of them exists yet): zoneinfo.ZoneInfo and enum.Enum, and Enum's own `value`
// property. Borrowed; each is kept alive once found.
PyObject *zoneinfo_type();
PyObject *enum_type();
PyObject *enum_value_property();

} // namespace velmora
