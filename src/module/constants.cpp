/*
 * Creates or reuses a submodule of int attributes, reachable both from its parent and through
 * sys.modules; the first C API call that fails ends the work as nb::python_error.
 */
#include "module/constants.h"

#include <string>

namespace nb = nanobind;

namespace velmora {

void add_constant_group(nb::module_ &m, const char *name, const char *doc,
                        std::initializer_list<Constant> constants) {
    const char *parent = PyModule_GetName(m.ptr());
    if (!parent) throw nb::python_error();
    // With parent "pkg.mod" and name "Flags" this is "pkg.mod.Flags".
    const std::string full = std::string(parent) + "." + name;

    // An existing entry of that name in sys.modules is reused.
    nb::object sub = nb::borrow(PyImport_AddModule(full.c_str()));
    if (!sub) throw nb::python_error();

    nb::object doc_text = nb::steal(PyUnicode_FromString(doc));
    if (!doc_text || PyObject_SetAttrString(sub.ptr(), "__doc__", doc_text.ptr()) < 0)
        throw nb::python_error();
    // Takes a reference of its own, so `sub` stays owned here for the loop below.
    if (PyModule_AddObjectRef(m.ptr(), name, sub.ptr()) < 0) throw nb::python_error();

    for (const Constant &c : constants) {
        nb::object value = nb::steal(PyLong_FromLong(c.value));
        // A repeated name overwrites the earlier value.
        if (!value || PyObject_SetAttrString(sub.ptr(), c.name, value.ptr()) < 0)
            throw nb::python_error();
    }
}

} // namespace velmora
