#include "convert/convert.h"

#include "convert/iso_fast.h"
#include "convert/json_fast.h"

namespace velmora {

namespace {

inline PyObject *new_ref(PyObject *o) { return Py_NewRef(o); }

inline PyObject *call1(PyObject *callable, PyObject *arg) {
    return PyObject_CallOneArg(callable, arg);
}

inline bool is_str(PyObject *o) { return PyUnicode_Check(o); }
inline bool is_exact_str(PyObject *o) { return Py_IS_TYPE(o, &PyUnicode_Type); }

// An exact str tries the native parser first; what it does not vouch for goes to the original
// call, which answers, raises or declines as it always did.
PyObject *fast_or_call(Coerced (*fast)(PyObject *), PyObject *original, PyObject *raw) {
    if (is_exact_str(raw)) {
        Coerced c = fast(raw);
        if (c.is_ok()) return c.value.release();
        if (c.result == CoerceResult::ERROR && !clear_for_fallback()) return nullptr;
    }
    return call1(original, raw);
}

PyObject *unsupported_code() {
    PyErr_SetString(PyExc_SystemError, "velmora._dataengine: unsupported type code executed");
    return nullptr;
}

PyObject *bool_of(PyObject *raw) {
    const int truth = PyObject_IsTrue(raw);
    if (truth < 0) return nullptr;
    return Py_NewRef(truth ? Py_True : Py_False);
}

PyObject *utf8_bytes(PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return nullptr;
    return PyBytes_FromStringAndSize(data, size);
}

// The date family of hydration: DATE, DATETIME and TIME.
Coerced hydrate_iso(PyObject *value, PyObject *target, PyObject *parser) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == reinterpret_cast<PyTypeObject *>(target) ||
        PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(target)))
        return Coerced::ok_same(value);
    if (!is_exact_str(value)) return Coerced::ok_same(value);
    switch (ascii_blank(value)) {
    case -1: return Coerced::decline();
    case 1: return Coerced::ok_same(Py_None);
    default: break;
    }
    Coerced fast = parse_iso_fast(target, value);
    if (fast.is_ok()) return fast;
    if (fast.result == CoerceResult::ERROR && !clear_for_fallback()) return fast;
    return Coerced::from_call(call1(parser, value));
}

Coerced hydrate_decimal(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact_str(value)) {
        switch (ascii_blank(value)) {
        case -1: return Coerced::decline();
        case 1: return Coerced::ok_same(Py_None);
        default: return Coerced::from_call(call1(tc.decimal_type, value));
        }
    }
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return Coerced::error();
    return Coerced::from_call(call1(tc.decimal_type, text.get()));
}

Coerced hydrate_uuid(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(tc.uuid_type))
        return Coerced::ok_same(value);
    if (!is_exact_str(value)) return Coerced::decline();
    switch (ascii_blank(value)) {
    case -1: return Coerced::decline();
    case 1: return Coerced::ok_same(Py_None);
    default: break;
    }
    Coerced fast = uuid_fast_path(value);
    if (fast.is_ok()) return fast;
    if (fast.result == CoerceResult::ERROR && !clear_for_fallback()) return Coerced::error();
    return Coerced::from_call(call1(tc.uuid_type, value));
}

Coerced hydrate_json(PyObject *value) {
    if (!is_str(value) && !PyBytes_Check(value)) return Coerced::ok_same(value);
    if (is_exact_str(value)) {
        Coerced fast = json_loads_fast(value);
        if (fast.is_ok()) return fast;
        if (fast.result == CoerceResult::ERROR && !clear_for_fallback()) return fast;
    }
    PyObject *parsed = call1(type_cache().json_loads, value);
    if (parsed) return Coerced::ok(Ref::steal(parsed));
    // Text that is not JSON is kept as the database gave it; an interrupted parse is no answer.
    if (!clear_for_fallback()) return Coerced::error();
    return Coerced::ok_same(value);
}

} // namespace

int ascii_blank(PyObject *s) {
    if (!PyUnicode_IS_ASCII(s)) return -1;
    const auto *chars = static_cast<const unsigned char *>(PyUnicode_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char c = chars[i];
        if (c != ' ' && (c < 9 || c > 13)) return 0;
    }
    return 1;
}

PyObject *convert_value(uint8_t code, PyObject *raw) {
    const TypeCache &tc = type_cache();
    switch (code) {
    case type_code::PASSTHROUGH: return new_ref(raw);
    case type_code::STR: return is_exact_str(raw) ? new_ref(raw) : PyObject_Str(raw);
    case type_code::INT: return Py_IS_TYPE(raw, &PyLong_Type) ? new_ref(raw) : PyNumber_Long(raw);
    case type_code::FLOAT:
        return Py_IS_TYPE(raw, &PyFloat_Type) ? new_ref(raw) : PyNumber_Float(raw);
    case type_code::BOOL: return bool_of(raw);
    case type_code::DATE:
        return is_str(raw) ? fast_or_call(parse_date_fast, tc.date_fromisoformat, raw)
                           : new_ref(raw);
    case type_code::DATETIME:
        return is_str(raw) ? fast_or_call(parse_datetime_fast, tc.datetime_fromisoformat, raw)
                           : new_ref(raw);
    case type_code::TIME:
        return is_str(raw) ? fast_or_call(parse_time_fast, tc.time_fromisoformat, raw)
                           : new_ref(raw);
    case type_code::DECIMAL: return call1(tc.decimal_type, raw);
    case type_code::UUID: {
        if (!is_str(raw)) return new_ref(raw);
        Coerced fast = uuid_fast_path(raw);
        switch (fast.result) {
        case CoerceResult::OK: return fast.value.release();
        case CoerceResult::ERROR: return nullptr;
        case CoerceResult::DECLINE: break;
        }
        return call1(tc.uuid_type, raw);
    }
    case type_code::JSON:
        if (!is_str(raw) && !PyBytes_Check(raw)) return new_ref(raw);
        return fast_or_call(json_loads_fast, tc.json_loads, raw);
    case type_code::BYTES:
        if (Py_IS_TYPE(raw, &PyBytes_Type)) return new_ref(raw);
        return is_str(raw) ? utf8_bytes(raw) : new_ref(raw);
    default: return unsupported_code();
    }
}

Coerced hydrate_value(uint8_t code, PyObject *value) {
    const TypeCache &tc = type_cache();
    switch (code) {
    case type_code::STR:
    case type_code::INT:
    case type_code::FLOAT:
    case type_code::BYTES: return Coerced::ok_same(value);
    case type_code::BOOL: return Coerced::from_call(bool_of(value));
    case type_code::DATE: return hydrate_iso(value, tc.date_type, tc.date_fromisoformat);
    case type_code::DATETIME:
        return hydrate_iso(value, tc.datetime_type, tc.datetime_fromisoformat);
    case type_code::TIME: return hydrate_iso(value, tc.time_type, tc.time_fromisoformat);
    case type_code::DECIMAL: return hydrate_decimal(value);
    case type_code::UUID: return hydrate_uuid(value);
    case type_code::JSON: return hydrate_json(value);
    default: return Coerced::decline(); // PASSTHROUGH and every code outside 0..11
    }
}

} // namespace velmora
