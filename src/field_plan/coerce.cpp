#include "field_plan/coerce.h"

#include "convert/convert.h"
#include "convert/iso_fast.h"

#include <cmath>

namespace velmora {

namespace {

CoerceNames names{};

inline bool is_exact(PyObject *o, PyTypeObject *type) { return Py_IS_TYPE(o, type); }
inline bool is_exact(PyObject *o, PyObject *type) {
    return Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(type);
}

// Tab, line feed, vertical tab, form feed, carriage return and space: nothing else counts,
// not even the ASCII separators 28 to 31 that str.isspace() accepts.
inline bool edge_whitespace(Py_UCS1 c) { return (c >= 9 && c <= 13) || c == 32; }

bool intern_into(PyObject *&slot, const char *text) {
    if (slot) return true;
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

} // namespace

bool ensure_coerce_names() {
    return intern_into(names.is_finite, "is_finite") && intern_into(names.as_tuple, "as_tuple") &&
           intern_into(names.seconds, "seconds");
}

const CoerceNames &coerce_names() { return names; }

Coerced coerce_str(PyObject *value, uint8_t flags) {
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::decline();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    if (flags & field_flags::TRIM) {
        // The framework would strip and keep the stripped text; a value that needs it is left to
        // the framework rather than changed here.
        if (!PyUnicode_IS_ASCII(value)) return Coerced::decline();
        if (length >= 1) {
            const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(value);
            if (edge_whitespace(chars[0]) || edge_whitespace(chars[length - 1]))
                return Coerced::decline();
            return Coerced::ok_same(value);
        }
    }
    if (length == 0)
        return (flags & field_flags::ALLOW_BLANK) ? Coerced::ok_same(value) : Coerced::decline();
    return Coerced::ok_same(value);
}

Coerced coerce_int(PyObject *value) {
    if (is_exact(value, &PyBool_Type)) return Coerced::decline();
    if (is_exact(value, &PyLong_Type)) return Coerced::ok_same(value);
    if (is_exact(value, &PyFloat_Type)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(d)) return Coerced::decline();
        double whole = 0.0;
        if (std::modf(d, &whole) != 0.0) return Coerced::decline();
        return Coerced::from_call(PyLong_FromDouble(d));
    }
    if (is_exact(value, &PyUnicode_Type)) return Coerced::or_decline(PyNumber_Long(value));
    return Coerced::decline();
}

Coerced coerce_float(PyObject *value) {
    if (is_exact(value, &PyBool_Type)) return Coerced::decline();
    if (is_exact(value, &PyFloat_Type))
        return std::isfinite(PyFloat_AS_DOUBLE(value)) ? Coerced::ok_same(value)
                                                       : Coerced::decline();
    if (is_exact(value, &PyUnicode_Type) || is_exact(value, &PyLong_Type)) {
        Coerced c = Coerced::or_decline(PyNumber_Float(value));
        if (c.is_ok() && !std::isfinite(PyFloat_AS_DOUBLE(c.value.get())))
            return Coerced::decline();
        return c;
    }
    return Coerced::decline();
}

Coerced coerce_iso(PyObject *value, PyObject *target_type, PyObject *parser) {
    if (is_exact(value, target_type)) return Coerced::ok_same(value);
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::decline();
    Coerced fast = parse_iso_fast(target_type, value);
    if (fast.is_ok()) return fast;
    // A failure is the parser's failure: declined, unless an interrupt must go through.
    if (fast.result == CoerceResult::ERROR) return Coerced::fallback();
    Coerced c = Coerced::or_decline(PyObject_CallOneArg(parser, value));
    // Only the exact class is vouched for, whatever the parser hands back.
    if (c.is_ok() && !is_exact(c.value.get(), target_type)) return Coerced::decline();
    return c;
}

Coerced coerce_uuid(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.uuid_type)) return Coerced::ok_same(value);
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::decline();
    // Non-canonical text is the framework's to judge: never handed to the UUID constructor here.
    Coerced c = uuid_fast_path(value);
    if (c.is_ok()) return c;
    return Coerced::fallback();
}

Coerced coerce_decimal(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.decimal_type)) return Coerced::ok_same(value);
    if (is_exact(value, &PyBool_Type)) return Coerced::decline();
    if (!is_exact(value, &PyUnicode_Type) && !is_exact(value, &PyLong_Type))
        return Coerced::decline();
    Coerced c = Coerced::or_decline(PyObject_CallOneArg(tc.decimal_type, value));
    if (!c.is_ok()) return c;
    Ref finite = Ref::steal(PyObject_CallMethodNoArgs(c.value.get(), names.is_finite));
    if (!finite) return Coerced::error();
    const int truth = PyObject_IsTrue(finite.get());
    if (truth < 0) return Coerced::error();
    if (!truth) return Coerced::decline();
    return c;
}

Coerced coerce_bytes(PyObject *value) {
    if (is_exact(value, &PyBytes_Type)) return Coerced::ok_same(value);
    if (is_exact(value, &PyByteArray_Type)) return Coerced::or_decline(PyBytes_FromObject(value));
    return Coerced::decline();
}

Coerced coerce_duration(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.timedelta_type)) return Coerced::ok_same(value);
    if (is_exact(value, &PyBool_Type)) return Coerced::decline();
    if (is_exact(value, &PyFloat_Type)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value))) return Coerced::decline();
    } else if (!is_exact(value, &PyLong_Type)) {
        return Coerced::decline();
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Coerced::error();
    if (PyDict_SetItem(kwargs.get(), names.seconds, value) < 0)
        return Coerced::error();
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return Coerced::error();
    // timedelta(seconds=value): out-of-range values raise OverflowError, which is the
    // framework's to report.
    return Coerced::or_decline(PyObject_Call(tc.timedelta_type, args.get(), kwargs.get()));
}

Coerced coerce_enum(const FieldEntry &entry, PyObject *value) {
    // The framework always gives all three; a field built without them is left to it.
    if (!entry.enum_cls || !entry.enum_by_value || !entry.enum_by_name) return Coerced::decline();
    const int is_member = PyObject_IsInstance(value, entry.enum_cls.get());
    if (is_member < 0) return Coerced::error();
    if (is_member) return Coerced::ok_same(value);

    // Direct lookups: a dict subclass's __getitem__ or __missing__ is never consulted.
    PyObject *member = PyDict_GetItemWithError(entry.enum_by_value.get(), value);
    if (member) return Coerced::ok_same(member);
    if (PyErr_Occurred()) return Coerced::fallback();
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::decline();
    member = PyDict_GetItemWithError(entry.enum_by_name.get(), value);
    if (member) return Coerced::ok_same(member);
    return Coerced::fallback();
}

} // namespace velmora
