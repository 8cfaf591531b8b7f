/*
 * Fills one process-wide table of Python classes, parsers, interned names and UUID slot
 * descriptors, which the native converters then read through type_cache(). ensure_type_cache does
 * the filling by importing each object and storing it as an owned reference. It marks the table
 * ready only after the native date and JSON parsers have been set up from it. A failure part way
 * returns false and leaves the table not ready, so the next call starts again from the first
 * member.
 */
#include "common/compat.h"
#include "convert/convert.h"
#include "convert/decimal_fast.h"
#include "convert/fast_path.h"
#include "convert/iso_fast.h"
#include "convert/json_fast.h"

namespace velmora {

namespace {

TypeCache cache{};

// Stores a member as soon as it is obtained, dropping what an earlier failed fill left there.
bool store(PyObject *&slot, Ref value) {
    // The old reference is held until return, so the slot already has its new content when the old
    // object is released. A null value empties the slot and gives false.
    Ref old = Ref::steal(slot);
    const bool ok = static_cast<bool>(value);
    slot = value.release();
    return ok;
}

// Class and its fromisoformat: the class stays stored when only the parser lookup fails.
bool fill_iso(const char *cls_name, PyObject *&type_slot, PyObject *&parser_slot) {
    Ref cls = import_attr("datetime", cls_name);
    if (!cls) return false;
    Ref parser = Ref::steal(PyObject_GetAttrString(cls.get(), "fromisoformat"));
    store(type_slot, std::move(cls));
    return store(parser_slot, std::move(parser));
}

// The type check matters because users of such a slot cast it to PyTypeObject, as the UUID parser
// does before calling tp_alloc. On failure the slot keeps what it had.
bool fill_type(const char *module, const char *attr, PyObject *&slot, const char *message) {
    Ref obj = import_attr(module, attr);
    if (!obj) return false;
    if (!PyType_Check(obj.get())) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return store(slot, std::move(obj));
}

bool fill_interned(const char *text, PyObject *&slot) {
    return store(slot, Ref::steal(PyUnicode_InternFromString(text)));
}

// The UUID parser calls tp_descr_set through these descriptors without a null check, so this must
// hold before the cache is ready.
bool settable(PyObject *descr) { return Py_TYPE(descr)->tp_descr_set != nullptr; }

// Where the descriptor stores into an instance, when it is a plain object slot; 0 when it must
// be asked.
Py_ssize_t object_slot_offset([[maybe_unused]] PyObject *descr) {
#if VELMORA_FAST_UUID_SLOT_WRITES
    return compat::object_slot_offset(descr);
#else
    // With offset 0, parse_uuid_text stores through the descriptors instead of writing to memory
    // directly.
    return 0;
#endif
}

} // namespace

// Gives a new reference, or an empty Ref with the import or attribute error still set.
Ref import_attr(const char *module, const char *attr) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return Ref();
    return Ref::steal(PyObject_GetAttrString(mod.get(), attr));
}

const TypeCache &type_cache() { return cache; }

bool ensure_type_cache() {
    if (cache.ready) return true;

    if (!fill_iso("date", cache.date_type, cache.date_fromisoformat) ||
        !fill_iso("datetime", cache.datetime_type, cache.datetime_fromisoformat) ||
        !fill_iso("time", cache.time_type, cache.time_fromisoformat))
        return false;
    if (!store(cache.decimal_type, import_attr("decimal", "Decimal"))) return false;
    if (!fill_type("datetime", "timedelta", cache.timedelta_type,
                   "datetime.timedelta is not a type"))
        return false;
    if (!store(cache.json_loads, import_attr("json", "loads"))) return false;
    if (!fill_type("uuid", "UUID", cache.uuid_type, "uuid.UUID is not a type")) return false;

    Ref safe_uuid = import_attr("uuid", "SafeUUID");
    if (!safe_uuid) return false;
    if (!store(cache.safe_uuid_unknown,
               Ref::steal(PyObject_GetAttrString(safe_uuid.get(), "unknown"))))
        return false;

    if (!fill_interned("int", cache.name_int) || !fill_interned("is_safe", cache.name_is_safe) ||
        !fill_interned("search", cache.name_search) ||
        !fill_interned("is_finite", cache.name_is_finite) ||
        !fill_interned("as_tuple", cache.name_as_tuple) ||
        !fill_interned("seconds", cache.name_seconds) ||
        !fill_interned("__new__", cache.name_new) ||
        !fill_interned("__instancecheck__", cache.name_instancecheck) ||
        !fill_interned("_original_values", cache.name_original_values) ||
        !fill_interned("field_name", cache.name_field_name) ||
        !fill_interned("owner_model_name", cache.name_owner_model_name))
        return false;

    // Needs name_new, so the interned names have to be filled first.
    if (!store(cache.object_new,
               Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                           cache.name_new))))
        return false;

#if VELMORA_FAST_ISINSTANCE
    // The lookup returns a borrowed reference, so the cache takes its own.
    if (!store(cache.type_instancecheck,
               Ref::borrow(compat::type_lookup(&PyType_Type, cache.name_instancecheck))))
        return false;
#endif

    // On a class, ordinary lookup yields the slot descriptor itself.
    if (!store(cache.uuid_int_slot,
               Ref::steal(PyObject_GetAttr(cache.uuid_type, cache.name_int))) ||
        !store(cache.uuid_is_safe_slot,
               Ref::steal(PyObject_GetAttr(cache.uuid_type, cache.name_is_safe))))
        return false;
    if (!settable(cache.uuid_int_slot) || !settable(cache.uuid_is_safe_slot)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }
    // Direct writes need both offsets to be nonzero; a single 0 sends both stores through the
    // descriptors.
    cache.uuid_int_offset = object_slot_offset(cache.uuid_int_slot);
    cache.uuid_is_safe_offset = object_slot_offset(cache.uuid_is_safe_slot);
    // The native parsers check what they use against the members filled above.
    ensure_decimal_fast();
    // The JSON setup reads json_loads through type_cache() while ready is still false, so this
    // call must stay below the fills.
    if (!ensure_iso_fast() || !ensure_json_fast()) return false;
    cache.ready = true;
    return true;
}

} // namespace velmora
