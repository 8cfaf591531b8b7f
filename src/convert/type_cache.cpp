#include "convert/convert.h"
#include "convert/iso_fast.h"
#include "convert/json_fast.h"

namespace velmora {

namespace {

TypeCache cache{};

// Stores a member as soon as it is obtained, dropping what an earlier failed fill left there.
void store(PyObject *&slot, PyObject *value) {
    PyObject *old = slot;
    slot = value;
    Py_XDECREF(old);
}

// Class and its fromisoformat: the class stays stored when only the parser lookup fails.
bool fill_iso(const char *cls_name, PyObject *&type_slot, PyObject *&parser_slot) {
    PyObject *cls = import_attr("datetime", cls_name);
    if (!cls) return false;
    PyObject *parser = PyObject_GetAttrString(cls, "fromisoformat");
    store(type_slot, cls);
    store(parser_slot, parser);
    return parser != nullptr;
}

bool fill_type(const char *module, const char *attr, PyObject *&slot, const char *message) {
    PyObject *obj = import_attr(module, attr);
    if (!obj) return false;
    if (!PyType_Check(obj)) {
        Py_DECREF(obj);
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    store(slot, obj);
    return true;
}

bool fill_interned(const char *text, PyObject *&slot) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) return false;
    store(slot, s);
    return true;
}

bool settable(PyObject *descr) { return Py_TYPE(descr)->tp_descr_set != nullptr; }

} // namespace

const TypeCache &type_cache() { return cache; }

PyObject *import_attr(const char *module, const char *attr) {
    PyObject *mod = PyImport_ImportModule(module);
    if (!mod) return nullptr;
    PyObject *value = PyObject_GetAttrString(mod, attr);
    Py_DECREF(mod);
    return value;
}

bool ensure_type_cache() {
    if (cache.ready) return true;

    if (!fill_iso("date", cache.date_type, cache.date_fromisoformat) ||
        !fill_iso("datetime", cache.datetime_type, cache.datetime_fromisoformat) ||
        !fill_iso("time", cache.time_type, cache.time_fromisoformat))
        return false;

    PyObject *decimal = import_attr("decimal", "Decimal");
    store(cache.decimal_type, decimal);
    if (!decimal) return false;

    if (!fill_type("datetime", "timedelta", cache.timedelta_type,
                   "datetime.timedelta is not a type"))
        return false;

    PyObject *loads = import_attr("json", "loads");
    store(cache.json_loads, loads);
    if (!loads) return false;

    if (!fill_type("uuid", "UUID", cache.uuid_type, "uuid.UUID is not a type")) return false;

    PyObject *safe_uuid = import_attr("uuid", "SafeUUID");
    if (!safe_uuid) return false;
    PyObject *unknown = PyObject_GetAttrString(safe_uuid, "unknown");
    store(cache.safe_uuid_unknown, unknown);
    Py_DECREF(safe_uuid);
    if (!unknown) return false;

    if (!fill_interned("int", cache.name_int) || !fill_interned("is_safe", cache.name_is_safe) ||
        !fill_interned("search", cache.name_search))
        return false;

    // On a class, ordinary lookup yields the slot descriptor itself.
    PyObject *int_slot = PyObject_GetAttr(cache.uuid_type, cache.name_int);
    store(cache.uuid_int_slot, int_slot);
    if (!int_slot) return false;
    PyObject *is_safe_slot = PyObject_GetAttr(cache.uuid_type, cache.name_is_safe);
    store(cache.uuid_is_safe_slot, is_safe_slot);
    if (!is_safe_slot) return false;

    if (!settable(int_slot) || !settable(is_safe_slot)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }
    if (!ensure_iso_fast() || !ensure_json_fast()) return false;
    cache.ready = true;
    return true;
}

} // namespace velmora
