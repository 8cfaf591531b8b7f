#include "convert/decimal_fast.h"

#include "convert/convert.h"

#include <utility>

namespace velmora {

namespace {

// The C class's tp_new, set when calling the class comes down to it: the metatype is type (no
// metaclass __call__), the class is immutable (its __new__ cannot be replaced) and its __init__
// is object's, which accepts the argument and does nothing. Null: the class is called.
newfunc decimal_new = nullptr;

// One argument tuple for the direct constructor calls, kept between calls with its slot empty.
// It is taken out while a call uses it, so a call that runs Python code (a patched signal
// class's __init__) and re-enters builds a tuple of its own. Untracked: the collector never
// hands it to Python code, not even with its slot empty.
PyObject *spare_args = nullptr;

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// The constructor reads a literal in a context whose adjusted exponents reach 999,999,999,999,
// 999,999 either way. An exponent of at most 10**17, less the fraction digits and plus the
// coefficient digits of any text that fits in memory, stays far inside that, with no rounding,
// clamping or subnormal result.
constexpr int64_t kMaxLiteralExponent = 100'000'000'000'000'000;

} // namespace

void ensure_decimal_fast() {
    decimal_new = nullptr;
    PyObject *cls = type_cache().decimal_type;
    if (!cls || !Py_IS_TYPE(cls, &PyType_Type)) return;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return;
    if (PyType_GetSlot(type, Py_tp_init) != PyType_GetSlot(&PyBaseObject_Type, Py_tp_init)) return;
    decimal_new = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
}

bool decimal_is_native() { return decimal_new != nullptr; }

PyObject *new_decimal(PyObject *value) {
    PyObject *cls = type_cache().decimal_type;
    if (!decimal_new) return PyObject_CallOneArg(cls, value);
    PyObject *args = std::exchange(spare_args, nullptr);
    if (!args) {
        args = PyTuple_New(1);
        if (!args) return nullptr;
        PyObject_GC_UnTrack(args);
    }
    PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
    PyObject *result = decimal_new(reinterpret_cast<PyTypeObject *>(cls), args, nullptr);
    // Kept only while nothing else holds it: a holder must go on seeing its item.
    if (Py_REFCNT(args) == 1 && !spare_args) {
        PyTuple_SET_ITEM(args, 0, nullptr);
        Py_DECREF(value); // the caller's reference keeps it alive
        spare_args = args;
    } else {
        Py_DECREF(args);
    }
    return result;
}

// Reads [sign]digits[.digits][(e|E)[sign]digits] over the whole text, counting the coefficient's
// digits without its leading zeros (a zero coefficient still has one) and the fraction digits,
// which lower the exponent.
bool decimal_literal_shape(PyObject *text, DecimalShape &shape) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    int64_t significant = 0, fraction = 0;

    // 1. Sign, then at least one integer digit.
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const Py_ssize_t integer_start = i;
    for (; i < n && digit(s[i]); ++i)
        if (significant || s[i] != '0') ++significant;
    if (i == integer_start) return false;

    // 2. A point must be followed by at least one digit.
    if (i < n && s[i] == '.') {
        const Py_ssize_t fraction_start = ++i;
        for (; i < n && digit(s[i]); ++i) {
            if (significant || s[i] != '0') ++significant;
            ++fraction;
        }
        if (i == fraction_start) return false;
    }

    // 3. The exponent: a letter, a sign, at least one digit, and a magnitude within the limit.
    int64_t exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        const Py_ssize_t exponent_start = i;
        for (; i < n && digit(s[i]); ++i) {
            exponent = exponent * 10 + (s[i] - '0');
            if (exponent > kMaxLiteralExponent) return false;
        }
        if (i == exponent_start) return false;
        if (negative) exponent = -exponent;
    }

    // 4. Nothing may follow.
    if (i != n) return false;
    shape.ndigits = significant ? significant : 1;
    shape.exponent = exponent - fraction;
    return true;
}

} // namespace velmora
