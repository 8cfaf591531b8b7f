#pragma once

#include "common/ref.h"

namespace velmora {

// A new list of n Nones, or empty with an exception set. Every slot is filled before any
// callback runs: gc.get_objects() can hand a list under construction to Python code.
inline Ref list_of_none(Py_ssize_t n) {
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return out;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.get(), i, Py_NewRef(Py_None));
    return out;
}

} // namespace velmora
