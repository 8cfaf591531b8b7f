#include "convert/convert.h"

#include "common/rule_table.h"
#include "common/text.h"
#include "convert/decimal_fast.h"
#include "convert/fast_path.h"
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

// ---- the routes through a native parser: what a miss or a failure means, per rule -------------

// convert(): what the parser does not vouch for goes to the original call, which answers or
// raises as it always did. A failure inside the UUID parser is the conversion's own (a text that
// cannot be encoded).
constexpr ParserRoute convert_date_route{parse_date_fast, &TypeCache::date_fromisoformat,
                                         OnParserError::RETRY, OnCallFailure::RAISE, dr::NONE};
constexpr ParserRoute convert_datetime_route{parse_datetime_fast,
                                             &TypeCache::datetime_fromisoformat,
                                             OnParserError::RETRY, OnCallFailure::RAISE, dr::NONE};
constexpr ParserRoute convert_time_route{parse_time_fast, &TypeCache::time_fromisoformat,
                                         OnParserError::RETRY, OnCallFailure::RAISE, dr::NONE};
constexpr ParserRoute convert_uuid_route{parse_uuid_fast, &TypeCache::uuid_type,
                                         OnParserError::RAISE, OnCallFailure::RAISE, dr::NONE};
constexpr ParserRoute convert_json_route{json_loads_fast, &TypeCache::json_loads,
                                         OnParserError::RETRY, OnCallFailure::RAISE, dr::NONE};

// Hydration: a text the original call rejects ends the batch, except JSON, which keeps it as
// the database gave it.
constexpr ParserRoute hydrate_date_route{parse_date_fast, &TypeCache::date_fromisoformat,
                                         OnParserError::RETRY, OnCallFailure::DECLINE,
                                         dr::PARSER_REJECTED};
constexpr ParserRoute hydrate_datetime_route{
    parse_datetime_fast, &TypeCache::datetime_fromisoformat, OnParserError::RETRY,
    OnCallFailure::DECLINE, dr::PARSER_REJECTED};
constexpr ParserRoute hydrate_time_route{parse_time_fast, &TypeCache::time_fromisoformat,
                                         OnParserError::RETRY, OnCallFailure::DECLINE,
                                         dr::PARSER_REJECTED};
constexpr ParserRoute hydrate_uuid_route{parse_uuid_fast, &TypeCache::uuid_type,
                                         OnParserError::RETRY, OnCallFailure::DECLINE,
                                         dr::PARSER_REJECTED};
constexpr ParserRoute hydrate_json_route{json_loads_fast, &TypeCache::json_loads,
                                         OnParserError::RETRY, OnCallFailure::KEEP_INPUT, dr::NONE};

// str subclasses included: the parsers accept them.
Coerced convert_date(PyObject *raw) {
    return PyUnicode_Check(raw) ? parse_or_call(convert_date_route, raw) : same(raw);
}
Coerced convert_datetime(PyObject *raw) {
    return PyUnicode_Check(raw) ? parse_or_call(convert_datetime_route, raw) : same(raw);
}
Coerced convert_time(PyObject *raw) {
    return PyUnicode_Check(raw) ? parse_or_call(convert_time_route, raw) : same(raw);
}
Coerced convert_decimal(PyObject *raw) { return Coerced::of_call(new_decimal(raw)); }
Coerced convert_uuid(PyObject *raw) {
    return PyUnicode_Check(raw) ? parse_or_call(convert_uuid_route, raw) : same(raw);
}
Coerced convert_json(PyObject *raw) {
    if (!PyUnicode_Check(raw) && !PyBytes_Check(raw)) return same(raw);
    return parse_or_call(convert_json_route, raw);
}
Coerced convert_bytes(PyObject *raw) {
    if (is_exact(raw, &PyBytes_Type) || !PyUnicode_Check(raw)) return same(raw);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(raw, &size);
    if (!data) return Coerced::raised();
    return Coerced::of_call(PyBytes_FromStringAndSize(data, size));
}

// ---- hydration: a non-None database value in; "not handled" ends the batch --------------------

// The outcome of a path that runs no Python code.
Hydrated pure(Coerced c) { return {std::move(c), false}; }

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
    return {Coerced::of_call_or_decline(bool_of(value), dr::CONVERSION_RAISED),
            !builtin_scalar(value)};
}

// Blank text is NULL; text that is not pure ASCII is left to the framework.
template <class Parse> Hydrated from_text(PyObject *text, Parse parse) {
    switch (ascii_blank(text)) {
    case Blank::NOT_ASCII:
        return pure(Coerced::declined(dr::NOT_ASCII));
    case Blank::BLANK:
        return pure(same(Py_None));
    case Blank::NOT_BLANK:
        break;
    }
    return parse(text);
}

// The date family: instances of the class (subclasses too) and anything but an exact str pass.
// A route's outcome in hydration: the parser's own answer runs no Python code, the original call
// may unless `original_in_c`.
template <const ParserRoute &route> Hydrated routed(PyObject *text, bool original_in_c) {
    bool called = false;
    Coerced c = parse_or_call(route, text, called);
    return {std::move(c), called && !original_in_c};
}

// The date family: instances of the class (subclasses too) and anything but an exact str pass.
template <const ParserRoute &route> Hydrated hydrate_iso(PyObject *value, PyObject *target) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == reinterpret_cast<PyTypeObject *>(target) ||
        PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(target)) || !is_exact_str(value))
        return pure(same(value));
    return from_text(value, [target](PyObject *text) { return routed<route>(text, in_c(target)); });
}
Hydrated hydrate_date(PyObject *value) {
    return hydrate_iso<hydrate_date_route>(value, type_cache().date_type);
}
Hydrated hydrate_datetime(PyObject *value) {
    return hydrate_iso<hydrate_datetime_route>(value, type_cache().datetime_type);
}
Hydrated hydrate_time(PyObject *value) {
    return hydrate_iso<hydrate_time_route>(value, type_cache().time_type);
}

// A decimal NaN read from the database is a value like any other: no finiteness test here.
Hydrated hydrate_decimal(PyObject *value) {
    PyObject *decimal = type_cache().decimal_type;
    const bool python_decimal = !in_c(decimal);
    if (is_exact_str(value))
        return from_text(value, [python_decimal](PyObject *text) {
            return Hydrated{Coerced::of_call_or_decline(new_decimal(text), dr::PARSER_REJECTED),
                            python_decimal};
        });
    // Numbers from the driver: the decimal of their text, so 0.1 stays 0.1.
    const bool own_str = !builtin_scalar(value) && !is_exact(value, decimal);
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return {Coerced::declined_clearing(dr::CONVERSION_RAISED), own_str};
    return {Coerced::of_call_or_decline(new_decimal(text.get()), dr::PARSER_REJECTED),
            own_str || python_decimal};
}

Hydrated hydrate_uuid(PyObject *value) {
    if (is_exact(value, type_cache().uuid_type)) return pure(same(value));
    if (!is_exact_str(value)) return pure(Coerced::declined(dr::TYPE_NOT_HANDLED));
    // Not canonical, or the fast path failed: the constructor (Python code) judges the text.
    return from_text(value, [](PyObject *text) { return routed<hydrate_uuid_route>(text, false); });
}

Hydrated hydrate_json(PyObject *value) {
    if (!PyUnicode_Check(value) && !PyBytes_Check(value)) return pure(same(value));
    // json.loads is Python code.
    return routed<hydrate_json_route>(value, false);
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
