#include "field_plan/field_plan.h"

#include "common/running.h"
#include "common/signals.h"
#include "convert/convert.h"
#include "field_plan/coerce.h"

namespace velmora {

namespace {

namespace tc_ = type_code;
namespace ck = container_kind;
namespace ff = field_flags;

inline bool is_exact(PyObject *o, PyTypeObject *type) { return Py_IS_TYPE(o, type); }

// A plan may nest itself and a payload may contain itself: the interpreter's own recursion
// limit turns unbounded depth into RecursionError instead of a C stack overflow.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value) {
    if (!is_exact(value, &PyDict_Type) || !entry.nested_native) return Coerced::decline();
    if (Py_EnterRecursiveCall(" while validating a nested payload")) return Coerced::error();
    Coerced c = validate_payload(*entry.nested_native, value);
    Py_LeaveRecursiveCall();
    return c;
}

Coerced coerce_bool(PyObject *value) {
    return is_exact(value, &PyBool_Type) ? Coerced::ok_same(value) : Coerced::decline();
}

Coerced coerce_scalar(const FieldEntry &entry, PyObject *value) {
    const TypeCache &tc = type_cache();
    switch (entry.code) {
    case tc_::STR: return coerce_str(value, entry.flags);
    case tc_::INT: return coerce_int(value);
    case tc_::FLOAT: return coerce_float(value);
    case tc_::BOOL: return coerce_bool(value);
    case tc_::DATE: return coerce_iso(value, tc.date_type, tc.date_fromisoformat);
    case tc_::DATETIME: return coerce_iso(value, tc.datetime_type, tc.datetime_fromisoformat);
    case tc_::TIME: return coerce_iso(value, tc.time_type, tc.time_fromisoformat);
    case tc_::DECIMAL: return coerce_decimal(value);
    case tc_::UUID: return coerce_uuid(value);
    case tc_::BYTES: return coerce_bytes(value);
    case tc_::DURATION: return coerce_duration(value);
    // Membership is tested with the other checks, once the value is in hand.
    case tc_::CHOICE: return Coerced::ok_same(value);
    case tc_::ENUM: return coerce_enum(entry, value);
    case tc_::NESTED: return coerce_nested(entry, value);
    default: return Coerced::decline(); // PASSTHROUGH, JSON and codes without a rule
    }
}

// Items never see the field's flags or constraints.
Coerced coerce_item(const FieldEntry &entry, PyObject *value) {
    switch (entry.code) {
    case tc_::PASSTHROUGH: return Coerced::ok_same(value);
    case tc_::STR: return coerce_str(value, 0);
    case tc_::INT:
    case tc_::FLOAT:
    case tc_::BOOL:
    case tc_::DATE:
    case tc_::DATETIME:
    case tc_::TIME:
    case tc_::UUID:
    case tc_::NESTED: return coerce_scalar(entry, value);
    default: return Coerced::decline();
    }
}

// DICT fields: a new dict with the same str keys and converted items.
Coerced build_dict(const FieldEntry &entry, PyObject *value) {
    if (!is_exact(value, &PyDict_Type)) return Coerced::decline();
    const Py_ssize_t size = PyDict_GET_SIZE(value);
    if (entry.max_keys >= 0 && size > entry.max_keys) return Coerced::decline();
    Ref out = Ref::steal(PyDict_New());
    if (!out) return Coerced::error();

    Py_ssize_t pos = 0;
    PyObject *key_b = nullptr, *item_b = nullptr;
    while (PyDict_Next(value, &pos, &key_b, &item_b)) {
        if (!is_exact(key_b, &PyUnicode_Type)) return Coerced::decline();
        // Converting an item can run Python code that changes this dict.
        Ref key = Ref::borrow(key_b);
        Ref item = Ref::borrow(item_b);
        // A change made to the dict during the poll is caught by the size check below.
        if (!poll_signals()) return Coerced::error();
        Coerced c = coerce_item(entry, item.get());
        if (!c.is_ok()) return c;
        if (PyDict_GET_SIZE(value) != size) return Coerced::decline();
        if (PyDict_SetItem(out.get(), key.get(), c.value.get()) < 0) return Coerced::error();
    }
    return Coerced::ok(std::move(out));
}

// LIST, SET, TUPLE and kinds without a shape: items converted into a list, then reshaped.
Coerced build_sequence(const FieldEntry &entry, PyObject *value) {
    const bool is_list = is_exact(value, &PyList_Type);
    if (!is_list && !is_exact(value, &PyTuple_Type)) return Coerced::decline();
    const Py_ssize_t n = Py_SIZE(value);
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return Coerced::error();
    // Fill every slot before any callback runs: gc.get_objects() can hand this list to Python.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef(Py_None));

    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!poll_signals()) return Coerced::error();
        // A callback of an earlier item, or the poll, may have resized either list; never read
        // past the end.
        if ((is_list && PyList_GET_SIZE(value) != n) || PyList_GET_SIZE(out.get()) != n)
            return Coerced::decline();
        Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
        Coerced c = coerce_item(entry, item.get());
        if (!c.is_ok()) return c;
        if (is_list && PyList_GET_SIZE(value) != n) return Coerced::decline();
        if (PyList_GET_SIZE(out.get()) != n) return Coerced::decline();
        // Replaces the placeholder None; cannot fail for an index inside the list.
        PyList_SetItem(out.get(), i, c.value.release());
    }

    Ref built;
    switch (entry.container) {
    case ck::LIST: built = std::move(out); break;
    case ck::SET:
        built = Ref::steal(PySet_New(out.get()));
        if (!built) return Coerced::fallback(); // an unhashable item
        break;
    case ck::TUPLE:
        built = Ref::steal(PyList_AsTuple(out.get()));
        if (!built) return Coerced::error();
        break;
    default: return Coerced::decline();
    }

    if (entry.min_items >= 0 || entry.max_items >= 0) {
        const Py_ssize_t size = PyObject_Size(built.get());
        if (size < 0) return Coerced::fallback();
        if (entry.min_items >= 0 && size < entry.min_items) return Coerced::decline();
        if (entry.max_items >= 0 && size > entry.max_items) return Coerced::decline();
    }
    return Coerced::ok(std::move(built));
}

inline bool within_length(const FieldEntry &entry, Py_ssize_t length) {
    return !(entry.min_length >= 0 && length < entry.min_length) &&
           !(entry.max_length >= 0 && length > entry.max_length);
}

// DECLINE when a bound is not met; ERROR when a comparison raises.
CoerceResult check_bounds(const FieldEntry &entry, PyObject *value) {
    if (entry.min_value) {
        const int below = PyObject_RichCompareBool(value, entry.min_value.get(), Py_LT);
        if (below < 0) return CoerceResult::ERROR;
        if (below) return CoerceResult::DECLINE;
    }
    if (entry.max_value) {
        const int above = PyObject_RichCompareBool(value, entry.max_value.get(), Py_GT);
        if (above < 0) return CoerceResult::ERROR;
        if (above) return CoerceResult::DECLINE;
    }
    return CoerceResult::OK;
}

CoerceResult check_multiple(const FieldEntry &entry, PyObject *value) {
    if (!entry.multiple_of) return CoerceResult::OK;
    Ref rest = Ref::steal(PyNumber_Remainder(value, entry.multiple_of.get()));
    if (!rest) return fallback_result();
    const int nonzero = PyObject_IsTrue(rest.get());
    if (nonzero < 0) return CoerceResult::ERROR;
    return nonzero ? CoerceResult::DECLINE : CoerceResult::OK;
}

// Digits and places as as_tuple() reports them, for the common case.
CoerceResult places_and_digits(const FieldEntry &entry, int64_t ndigits, int64_t exponent) {
    if (entry.max_digits >= 0 && ndigits > entry.max_digits) return CoerceResult::DECLINE;
    // Places are -exponent for a negative exponent; compared without negating, which could
    // overflow.
    if (entry.decimal_places >= 0 && exponent < 0 && exponent < -entry.decimal_places)
        return CoerceResult::DECLINE;
    return CoerceResult::OK;
}

// The coefficient's digit count and the exponent of a finite decimal, read from its canonical
// text ("1234.50", "-0.001", "1.2E+7"). as_tuple() builds a named tuple through Python code and
// costs ten times more than str(); the text carries the same two numbers. False for anything
// else (NaN, infinities, an exponent past 64 bits): the caller then asks as_tuple() itself.
// Far beyond any exponent a decimal context allows, and far from overflowing what follows.
constexpr int64_t kMaxAdjusted = int64_t(1) << 61;

bool finite_decimal_shape(PyObject *text, int64_t &ndigits, int64_t &exponent) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = (n > 0 && s[0] == '-') ? 1 : 0;
    int64_t significant = 0, fraction = 0;
    bool seen_digit = false, in_fraction = false;
    for (; i < n && s[i] != 'E'; ++i) {
        const char c = s[i];
        if (c == '.' && !in_fraction && seen_digit) {
            in_fraction = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        seen_digit = true;
        if (significant || c != '0') ++significant; // leading zeros are not coefficient digits
        if (in_fraction) ++fraction;
    }
    if (!seen_digit) return false;
    if (significant == 0) significant = 1; // a zero coefficient still has its one digit
    if (i == n) {
        ndigits = significant;
        exponent = -fraction;
        return true;
    }
    // Scientific form: the text after "E" is the adjusted exponent, signed.
    if (++i >= n || (s[i] != '+' && s[i] != '-')) return false;
    const bool negative = s[i++] == '-';
    if (i == n) return false;
    int64_t adjusted = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        if (adjusted > kMaxAdjusted / 10) return false;
        adjusted = adjusted * 10 + (s[i] - '0');
    }
    if (negative) adjusted = -adjusted;
    ndigits = significant;
    exponent = adjusted - (significant - 1);
    return true;
}

CoerceResult check_digits(const FieldEntry &entry, PyObject *value) {
    if (entry.max_digits < 0 && entry.decimal_places < 0) return CoerceResult::OK;
    // Neither str() nor as_tuple() of an immutable class can be replaced, so its text is as good
    // a source as the tuple.
    if (PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_IMMUTABLETYPE)) {
        Ref text = Ref::steal(PyObject_Str(value));
        if (!text) return CoerceResult::ERROR;
        int64_t ndigits = 0, exponent = 0;
        if (is_exact(text.get(), &PyUnicode_Type) &&
            finite_decimal_shape(text.get(), ndigits, exponent))
            return places_and_digits(entry, ndigits, exponent);
    }

    Ref parts = Ref::steal(PyObject_CallMethodNoArgs(value, coerce_names().as_tuple));
    if (!parts) return CoerceResult::ERROR;
    PyObject *t = parts.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3) return CoerceResult::DECLINE;
    if (entry.max_digits >= 0) {
        PyObject *digits = PyTuple_GET_ITEM(t, 1);
        if (!PyTuple_Check(digits) || PyTuple_GET_SIZE(digits) > entry.max_digits)
            return CoerceResult::DECLINE;
    }
    if (entry.decimal_places >= 0) {
        // NaN and infinities carry a str exponent.
        PyObject *exponent = PyTuple_GET_ITEM(t, 2);
        if (!is_exact(exponent, &PyLong_Type)) return CoerceResult::DECLINE;
        int overflow = 0;
        const long long exp = PyLong_AsLongLongAndOverflow(exponent, &overflow);
        if (overflow || (exp == -1 && PyErr_Occurred())) return fallback_result();
        return places_and_digits(entry, 0, exp);
    }
    return CoerceResult::OK;
}

CoerceResult check_pattern(const FieldEntry &entry, PyObject *value) {
    if (!entry.pattern) return CoerceResult::OK;
    Ref match = Ref::steal(
        PyObject_CallMethodOneArg(entry.pattern.get(), type_cache().name_search, value));
    if (!match) return fallback_result();
    return match.get() == Py_None ? CoerceResult::DECLINE : CoerceResult::OK;
}

CoerceResult check_membership(const FieldEntry &entry, PyObject *value) {
    if (!entry.choices) return CoerceResult::DECLINE;
    const int found = PySet_Contains(entry.choices.get(), value);
    // An unhashable value, or choices that are not a set.
    if (found < 0) return fallback_result();
    return found ? CoerceResult::OK : CoerceResult::DECLINE;
}

CoerceResult check_converted(const FieldEntry &entry, PyObject *value) {
    CoerceResult r = CoerceResult::OK;
    switch (entry.code) {
    case tc_::STR:
        if (!within_length(entry, PyUnicode_GET_LENGTH(value))) return CoerceResult::DECLINE;
        return check_pattern(entry, value);
    case tc_::INT:
    case tc_::FLOAT:
        r = check_bounds(entry, value);
        return r == CoerceResult::OK ? check_multiple(entry, value) : r;
    case tc_::DECIMAL:
        r = check_bounds(entry, value);
        return r == CoerceResult::OK ? check_digits(entry, value) : r;
    case tc_::BYTES:
        return within_length(entry, PyBytes_GET_SIZE(value)) ? CoerceResult::OK
                                                             : CoerceResult::DECLINE;
    case tc_::CHOICE: return check_membership(entry, value);
    default: return CoerceResult::OK;
    }
}

// The value stored for a present, non-None payload value.
Coerced field_value(const FieldEntry &entry, PyObject *value) {
    if (entry.container == ck::DICT) return build_dict(entry, value);
    if (entry.container != ck::NONE) return build_sequence(entry, value);
    Coerced c = coerce_scalar(entry, value);
    if (!c.is_ok()) return c;
    const CoerceResult r = check_converted(entry, c.value.get());
    if (r != CoerceResult::OK) return {r, Ref()};
    return c;
}

} // namespace

Coerced validate_payload(FieldPlan &plan, PyObject *payload) {
    if (!is_exact(payload, &PyDict_Type)) return Coerced::decline();
    RunningGuard<FieldPlan> running(plan);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return Coerced::error();

    for (const FieldEntry &entry : plan.fields) {
        PyObject *name = entry.name.get();
        PyObject *found = PyDict_GetItemWithError(payload, name);
        if (!found) {
            if (PyErr_Occurred()) return Coerced::error();
            PyObject *stored = nullptr;
            if (entry.flags & ff::HAS_DEFAULT) stored = entry.default_value.get();
            else if (entry.flags & ff::REQUIRED) return Coerced::decline();
            else if (entry.flags & ff::ALLOW_NULL) stored = Py_None;
            else continue;
            if (PyDict_SetItem(result.get(), name, stored) < 0) return Coerced::error();
            continue;
        }
        if (found == Py_None) {
            if (!(entry.flags & ff::ALLOW_NULL)) return Coerced::decline();
            if (PyDict_SetItem(result.get(), name, Py_None) < 0) return Coerced::error();
            continue;
        }
        // The payload's own reference may go while Python code runs during conversion.
        Ref value = Ref::borrow(found);
        Coerced c = field_value(entry, value.get());
        if (!c.is_ok()) return c;
        if (PyDict_SetItem(result.get(), name, c.value.get()) < 0) return Coerced::error();
    }
    return Coerced::ok(std::move(result));
}

} // namespace velmora
