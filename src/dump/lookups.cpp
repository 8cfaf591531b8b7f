#include "dump/lookups.h"

namespace velmora {

namespace {

DumpNames names{};

// sys.modules[module].attr, read from the dicts alone (no import, no module __getattr__);
// borrowed, or null when the module is not imported or lacks it.
PyObject *imported_attr(const char *module, const char *attr) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *mod = PyDict_GetItemString(modules, module);
    if (!mod || !PyModule_Check(mod)) return nullptr;
    PyObject *dict = PyModule_GetDict(mod);
    return dict ? PyDict_GetItemString(dict, attr) : nullptr;
}

PyObject *zoneinfo_class = nullptr;
PyObject *enum_class = nullptr;
PyObject *enum_value = nullptr;

} // namespace

const DumpNames &dump_names() { return names; }

bool prepare_dump_lookups() {
    if (names.utcoffset) return true;
    struct {
        const char *text;
        PyObject **slot;
    } rows[] = {{"utcoffset", &names.utcoffset},
                {"__str__", &names.str},
                {"value", &names.value},
                {"_value_", &names.value_},
                {"__qualname__", &names.qualname}};
    for (auto &row : rows) {
        PyObject *s = PyUnicode_InternFromString(row.text);
        if (!s) return false;
        *row.slot = s; // kept for the life of the process, as the type cache's names are
    }
    return true;
}

PyObject *zoneinfo_type() {
    if (zoneinfo_class) return zoneinfo_class;
    PyObject *found = imported_attr("zoneinfo", "ZoneInfo");
    // Only the C implementation, whose class cannot be changed, is known to run no Python code.
    if (!found || !PyType_Check(found) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(found), Py_TPFLAGS_IMMUTABLETYPE))
        return nullptr;
    zoneinfo_class = Py_NewRef(found);
    return zoneinfo_class;
}

PyObject *enum_type() {
    if (enum_class) return enum_class;
    PyObject *found = imported_attr("enum", "Enum");
    if (!found || !PyType_Check(found)) return nullptr;
    PyObject *value =
        PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(found)->tp_dict, names.value);
    if (!value) {
        PyErr_Clear();
        return nullptr;
    }
    enum_value = Py_NewRef(value);
    enum_class = Py_NewRef(found);
    return enum_class;
}

PyObject *enum_value_property() { return enum_type() ? enum_value : nullptr; }

} // namespace velmora
