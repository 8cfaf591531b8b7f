#include "convert/convert.h"

#include "common/rule_table.h"
#include "common/text.h"
#include "convert/decimal_fast.h"
#include "convert/iso_fast.h"
#include "convert/json_fast.h"

#include <array>

// Each type code's conversion (convert()) and hydration (RowPlan) rule, one small function per
// code and rule set, and the table of each set below them. The hydration table lives here, not in
// row_plan/, because each hydration rule is its code's conversion with a database's leniencies
// and shares that conversion's parsers; a row plan only picks a rule once, at add().

namespace velmora {

namespace {

namespace dr = decline_reason;

using ConvertFn = Coerced (*)(PyObject *raw);

inline PyObject *call1(PyObject *callable, PyObject *arg) {
    return PyObject_CallOneArg(callable, arg);
}
inline bool is_exact_str(PyObject *o) { return is_exact(o, &PyUnicode_Type); }

PyObject *bool_of(PyObject *raw) {
    const int truth = PyObject_IsTrue(raw);
    if (truth < 0) return nullptr;
    return Py_NewRef(truth ? Py_True : Py_False);
}

// ---- convert(): any value in, a value or an exception out -------------------------------------

Coerced convert_unsupported(PyObject *) {
    PyErr_SetString(PyExc_SystemError, "velmora._dataengine: unsupported type code executed");
    return Coerced::raised();
}
Coerced convert_passthrough(PyObject *raw) { return same(raw); }
Coerced convert_str(PyObject *raw) {
    return is_exact_str(raw) ? same(raw) : Coerced::of_call(PyObject_Str(raw));
}
Coerced convert_int(PyObject *raw) {
    return is_exact(raw, &PyLong_Type) ? same(raw) : Coerced::of_call(PyNumber_Long(raw));
}
Coerced convert_float(PyObject *raw) {
    return is_exact(raw, &PyFloat_Type) ? same(raw) : Coerced::of_call(PyNumber_Float(raw));
}
Coerced convert_bool(PyObject *raw) { return Coerced::of_call(bool_of(raw)); }
// An exact str tries the native parser first; what it does not vouch for goes to the original
// call, which answers or raises as it always did.
Coerced fast_or_call(Coerced (*fast)(PyObject *), PyObject *original, PyObject *raw) {
    if (is_exact_str(raw)) {
        Coerced c = fast(raw);
        if (settled(c)) return c;
    }
    return Coerced::of_call(call1(original, raw));
}

// str subclasses included: the parsers accept them.
Coerced convert_date(PyObject *raw) {
    return PyUnicode_Check(raw)
               ? fast_or_call(parse_date_fast, type_cache().date_fromisoformat, raw)
               : same(raw);
}
Coerced convert_datetime(PyObject *raw) {
    return PyUnicode_Check(raw)
               ? fast_or_call(parse_datetime_fast, type_cache().datetime_fromisoformat, raw)
               : same(raw);
}
Coerced convert_time(PyObject *raw) {
    return PyUnicode_Check(raw)
               ? fast_or_call(parse_time_fast, type_cache().time_fromisoformat, raw)
               : same(raw);
}
Coerced convert_decimal(PyObject *raw) { return Coerced::of_call(new_decimal(raw)); }
Coerced convert_uuid(PyObject *raw) {
    if (!PyUnicode_Check(raw)) return same(raw);
    Coerced fast = uuid_fast_path(raw);
    if (fast.result != CoerceResult::DECLINE) return fast;
    return Coerced::of_call(call1(type_cache().uuid_type, raw));
}
Coerced convert_json(PyObject *raw) {
    if (!PyUnicode_Check(raw) && !PyBytes_Check(raw)) return same(raw);
    return fast_or_call(json_loads_fast, type_cache().json_loads, raw);
}
Coerced convert_bytes(PyObject *raw) {
    if (is_exact(raw, &PyBytes_Type) || !PyUnicode_Check(raw)) return same(raw);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(raw, &size);
    if (!data) return Coerced::raised();
    return Coerced::of_call(PyBytes_FromStringAndSize(data, size));
}

// ---- hydration: a non-None database value in; "not handled" ends the batch --------------------

// The outcome of a path that runs no Python code, or of one that can.
Hydrated pure(Coerced c) { return {std::move(c), false}; }
Hydrated may_run_python(Coerced c) { return {std::move(c), true}; }

// A class the interpreter implements in C (an immutable type): its constructor and parsers run
// no Python code. Python implementations (_pydatetime, _pydecimal) are mutable classes.
bool in_c(PyObject *cls) {
    return PyType_HasFeature(reinterpret_cast<PyTypeObject *>(cls), Py_TPFLAGS_IMMUTABLETYPE);
}

// Types whose truth value and text form the interpreter computes itself; any other type may
// define __bool__, __len__ or __str__ in Python.
bool builtin_scalar(PyObject *value) {
    PyTypeObject *t = Py_TYPE(value);
    return t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
           t == &PyBytes_Type;
}

Hydrated hydrate_not_handled(PyObject *) { return pure(Coerced::declined(dr::CODE_NOT_HANDLED)); }
// Drivers hand these over already typed: trusted as they are.
Hydrated hydrate_same(PyObject *value) { return pure(same(value)); }
Hydrated hydrate_bool(PyObject *value) {
    return {Coerced::of_call(bool_of(value), dr::CONVERSION_RAISED), !builtin_scalar(value)};
}

// Blank text is NULL; text that is not pure ASCII is left to the framework.
template <class Parse> Hydrated from_text(PyObject *text, Parse parse) {
    switch (ascii_blank(text)) {
    case -1:
        return pure(Coerced::declined(dr::NOT_ASCII));
    case 1:
        return pure(same(Py_None));
    default:
        return parse(text);
    }
}

// The date family: instances of the class (subclasses too) and anything but an exact str pass.
Hydrated hydrate_iso(PyObject *value, PyObject *target, PyObject *parser,
                     Coerced (*parse_fast)(PyObject *)) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == reinterpret_cast<PyTypeObject *>(target) ||
        PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(target)) || !is_exact_str(value))
        return pure(same(value));
    return from_text(value, [target, parser, parse_fast](PyObject *text) {
        Coerced fast = parse_fast(text);
        if (settled(fast)) return pure(std::move(fast));
        return Hydrated{Coerced::of_call(call1(parser, text), dr::PARSER_REJECTED), !in_c(target)};
    });
}
Hydrated hydrate_date(PyObject *value) {
    const TypeCache &tc = type_cache();
    return hydrate_iso(value, tc.date_type, tc.date_fromisoformat, parse_date_fast);
}
Hydrated hydrate_datetime(PyObject *value) {
    const TypeCache &tc = type_cache();
    return hydrate_iso(value, tc.datetime_type, tc.datetime_fromisoformat, parse_datetime_fast);
}
Hydrated hydrate_time(PyObject *value) {
    const TypeCache &tc = type_cache();
    return hydrate_iso(value, tc.time_type, tc.time_fromisoformat, parse_time_fast);
}

// A decimal NaN read from the database is a value like any other: no finiteness test here.
Hydrated hydrate_decimal(PyObject *value) {
    PyObject *decimal = type_cache().decimal_type;
    const bool python_decimal = !in_c(decimal);
    if (is_exact_str(value))
        return from_text(value, [python_decimal](PyObject *text) {
            return Hydrated{Coerced::of_call(new_decimal(text), dr::PARSER_REJECTED),
                            python_decimal};
        });
    // Numbers from the driver: the decimal of their text, so 0.1 stays 0.1.
    const bool own_str = !builtin_scalar(value) && !is_exact(value, decimal);
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return {Coerced::declined_clearing(dr::CONVERSION_RAISED), own_str};
    return {Coerced::of_call(new_decimal(text.get()), dr::PARSER_REJECTED),
            own_str || python_decimal};
}

Hydrated hydrate_uuid(PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.uuid_type)) return pure(same(value));
    if (!is_exact_str(value)) return pure(Coerced::declined(dr::TYPE_NOT_HANDLED));
    return from_text(value, [&tc](PyObject *text) {
        Coerced fast = uuid_fast_path(text);
        if (fast.is_ok()) return pure(std::move(fast));
        // Not canonical, or the fast path failed: the constructor (Python code) judges the text.
        if (fast.result == CoerceResult::ERROR && !clear_unless_stop())
            return pure(Coerced::raised());
        return may_run_python(Coerced::of_call(call1(tc.uuid_type, text), dr::PARSER_REJECTED));
    });
}

Hydrated hydrate_json(PyObject *value) {
    if (!PyUnicode_Check(value) && !PyBytes_Check(value)) return pure(same(value));
    if (is_exact_str(value)) {
        Coerced fast = json_loads_fast(value);
        if (settled(fast)) return pure(std::move(fast));
    }
    // json.loads is Python code.
    PyObject *parsed = call1(type_cache().json_loads, value);
    if (parsed) return may_run_python(Coerced::ok(Ref::steal(parsed)));
    // Text that is not JSON is kept as the database gave it; an interrupted parse is no answer.
    if (!clear_unless_stop()) return may_run_python(Coerced::raised());
    return may_run_python(same(value));
}

// ---- the tables
// ----------------------------------------------------------------------------------

template <class Fn> struct Rule {
    uint8_t code;
    Fn fn;
};

// What convert() does with each code; every other code raises.
constexpr Rule<ConvertFn> conversion_rules[] = {
    {type_code::PASSTHROUGH, convert_passthrough},
    {type_code::STR, convert_str},
    {type_code::INT, convert_int},
    {type_code::FLOAT, convert_float},
    {type_code::BOOL, convert_bool},
    {type_code::DATE, convert_date},
    {type_code::DATETIME, convert_datetime},
    {type_code::TIME, convert_time},
    {type_code::DECIMAL, convert_decimal},
    {type_code::UUID, convert_uuid},
    {type_code::JSON, convert_json},
    {type_code::BYTES, convert_bytes},
};

// What hydration does with each code; every other code (PASSTHROUGH included) is not handled.
constexpr Rule<HydrateFn> hydration_rules[] = {
    {type_code::STR, hydrate_same},   {type_code::INT, hydrate_same},
    {type_code::FLOAT, hydrate_same}, {type_code::BOOL, hydrate_bool},
    {type_code::DATE, hydrate_date},  {type_code::DATETIME, hydrate_datetime},
    {type_code::TIME, hydrate_time},  {type_code::DECIMAL, hydrate_decimal},
    {type_code::UUID, hydrate_uuid},  {type_code::JSON, hydrate_json},
    {type_code::BYTES, hydrate_same},
};

constexpr std::array<Rule<ConvertFn>, 256> conversion =
    by_code(conversion_rules, Rule<ConvertFn>{0, convert_unsupported});
constexpr std::array<Rule<HydrateFn>, 256> hydration =
    by_code(hydration_rules, Rule<HydrateFn>{0, hydrate_not_handled});

} // namespace

Coerced convert_value(uint8_t code, PyObject *raw) { return conversion[code].fn(raw); }

HydrationRule hydration_rule(uint8_t code) {
    const HydrateFn fn = hydration[code].fn;
    return {fn, fn == hydrate_same, fn != hydrate_not_handled};
}

} // namespace velmora
