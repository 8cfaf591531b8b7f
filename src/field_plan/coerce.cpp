#include "field_plan/coerce.h"

#include "common/plan_findings.h"
#include "common/compat.h"
#include "common/decline_record.h"
#include "common/rule_table.h"
#include "common/text.h"
#include "convert/convert.h"
#include "convert/decimal_fast.h"
#include "convert/fast_path.h"
#include "convert/iso_fast.h"
#include "field_plan/check_rules.h"
#include "field_plan/members_by_text.h"
#include "field_plan/validate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

// Each type code's validation rule: how a value is coerced, how an item of a container is, and
// which constraints the converted value must meet. One small function per code and step; the
// table at the end says which a code uses. The table lives with the plan that runs it because
// its rules read a field entry's constraints, which only the validation plan has.

namespace velmora {

namespace {

namespace dr = decline_reason;
namespace ff = field_flags;

// The bytes of an exact str whose text is all ASCII, where they are its UTF-8 form; false for any
// other value (a str that is not ASCII has its UTF-8 form made only on request, and kept).
inline bool ascii_text(PyObject *value, const char *&data, size_t &size) {
    if (!is_exact(value, &PyUnicode_Type) || !PyUnicode_IS_ASCII(value)) return false;
    data = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(value));
    size = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
    return true;
}

inline Coerced not_handled(const FieldEntry &, PyObject *) {
    return Coerced::declined(dr::CODE_NOT_HANDLED);
}
inline Coerced passthrough(const FieldEntry &, PyObject *value) { return same(value); }
inline Status no_constraints(const FieldEntry &, PyObject *) { return Status::passed(); }

// ---- coercions -------------------------------------------------------------------------------

Coerced str_with_flags(PyObject *value, uint8_t flags) {
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::declined(dr::TYPE_NOT_HANDLED);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    if (flags & ff::TRIM) {
        // The framework would strip and keep the stripped text; a value that needs it is left to
        // the framework rather than changed here.
        if (!PyUnicode_IS_ASCII(value)) return Coerced::declined(dr::NOT_ASCII);
        if (length >= 1) {
            const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(value);
            if (is_edge_space(chars[0]) || is_edge_space(chars[length - 1]))
                return Coerced::declined(dr::UNTRIMMED);
            return same(value);
        }
    }
    if (length == 0) return (flags & ff::ALLOW_BLANK) ? same(value) : Coerced::declined(dr::BLANK);
    return same(value);
}
Coerced coerce_str(const FieldEntry &entry, PyObject *value) {
    return str_with_flags(value, entry.flags);
}
// Items never see the field's flags.
Coerced coerce_str_item(const FieldEntry &, PyObject *value) { return str_with_flags(value, 0); }

Coerced coerce_int(const FieldEntry &, PyObject *value) {
    if (is_exact(value, &PyLong_Type)) return same(value);
    if (is_exact(value, &PyFloat_Type)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(d)) return Coerced::declined(dr::NOT_FINITE);
        double whole = 0.0;
        if (std::modf(d, &whole) != 0.0) return Coerced::declined(dr::NOT_WHOLE);
        return Coerced::of_call(PyLong_FromDouble(d));
    }
    if (is_exact(value, &PyUnicode_Type))
        return Coerced::of_call_or_decline(PyNumber_Long(value), dr::PARSER_REJECTED);
    return Coerced::declined(dr::TYPE_NOT_HANDLED); // bool included
}

Coerced coerce_float(const FieldEntry &, PyObject *value) {
    if (is_exact(value, &PyFloat_Type))
        return std::isfinite(PyFloat_AS_DOUBLE(value)) ? same(value)
                                                       : Coerced::declined(dr::NOT_FINITE);
    const bool text = is_exact(value, &PyUnicode_Type);
    if (text || is_exact(value, &PyLong_Type)) {
        // An int too large for a float is a failed conversion; only text is parsed.
        Coerced c = Coerced::of_call_or_decline(PyNumber_Float(value),
                                                text ? dr::PARSER_REJECTED : dr::CONVERSION_RAISED);
        if (c.is_ok() && !std::isfinite(PyFloat_AS_DOUBLE(c.value.get())))
            return Coerced::declined(dr::NOT_FINITE);
        return c;
    }
    return Coerced::declined(dr::TYPE_NOT_HANDLED); // bool included
}

Coerced coerce_bool(const FieldEntry &, PyObject *value) {
    return is_exact(value, &PyBool_Type) ? same(value) : Coerced::declined(dr::TYPE_NOT_HANDLED);
}

Coerced iso(PyObject *value, PyObject *target_type, PyObject *parser,
            Parsed (*parse_fast)(PyObject *)) {
    if (is_exact(value, target_type)) return same(value);
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::declined(dr::TYPE_NOT_HANDLED);
    Parsed fast = parse_fast(value);
    if (fast.kind == Parsed::Kind::VALUE) return Coerced::ok(std::move(fast.value));
    // A failure is the parser's failure: declined, unless an interrupt must go through.
    if (fast.kind == Parsed::Kind::ERROR) return Coerced::declined_clearing(dr::PARSER_REJECTED);
    Coerced c =
        Coerced::of_call_or_decline(PyObject_CallOneArg(parser, value), dr::PARSER_REJECTED);
    // Only the exact class is vouched for, whatever the parser hands back.
    if (c.is_ok() && !is_exact(c.value.get(), target_type))
        return Coerced::declined(dr::TYPE_NOT_HANDLED);
    return c;
}
Coerced coerce_date(const FieldEntry &, PyObject *value) {
    const TypeCache &tc = type_cache();
    return iso(value, tc.date_type, tc.date_fromisoformat, parse_date_fast);
}
Coerced coerce_datetime(const FieldEntry &, PyObject *value) {
    const TypeCache &tc = type_cache();
    return iso(value, tc.datetime_type, tc.datetime_fromisoformat, parse_datetime_fast);
}
Coerced coerce_time(const FieldEntry &, PyObject *value) {
    const TypeCache &tc = type_cache();
    return iso(value, tc.time_type, tc.time_fromisoformat, parse_time_fast);
}

// Non-canonical text is the framework's to judge: never handed to the UUID constructor here.
constexpr ParserRoute uuid_route{parse_uuid_fast, nullptr, OnParserError::RETRY,
                                 OnCallFailure::DECLINE, dr::NOT_CANONICAL};

Coerced coerce_uuid(const FieldEntry &, PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.uuid_type)) return same(value);
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::declined(dr::TYPE_NOT_HANDLED);
    return parse_or_call(uuid_route, value);
}

// The digit count of an exact int that fits in 64 bits, as as_tuple() of its decimal counts it.
bool int_shape(PyObject *value, DecimalShape &shape) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow) return false;
    unsigned long long magnitude =
        v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    int64_t n = 1;
    for (; magnitude >= 10; magnitude /= 10)
        ++n;
    shape = {n, 0};
    return true;
}

// Decimal(value) for an exact str or int; a Decimal passes as it is. `shape_known` says whether
// `shape` holds the new decimal's digit count and exponent. The C constructor reads an int and a
// plain literal exactly, whatever the current context, so those are finite without asking; any
// other text may give NaN without raising (malformed text, or an exponent past the limits, once
// the context stops trapping InvalidOperation), so the decimal is asked.
Coerced decimal_of(PyObject *value, DecimalShape &shape, bool &shape_known) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.decimal_type)) return same(value);
    const bool text = is_exact(value, &PyUnicode_Type);
    if (!text && !is_exact(value, &PyLong_Type))
        return Coerced::declined(dr::TYPE_NOT_HANDLED); // bool included
    Coerced c = Coerced::of_call_or_decline(new_decimal(value), dr::PARSER_REJECTED);
    if (!c.is_ok()) return c;
    if (decimal_is_native()) {
        if (!text) {
            shape_known = int_shape(value, shape);
            return c;
        }
        if (decimal_literal_shape(value, shape)) {
            shape_known = true;
            return c;
        }
    }
    Ref finite = Ref::steal(PyObject_CallMethodNoArgs(c.value.get(), tc.name_is_finite));
    if (!finite) return Coerced::raised();
    const int truth = PyObject_IsTrue(finite.get());
    if (truth < 0) return Coerced::raised();
    if (!truth) return Coerced::declined(dr::NOT_FINITE);
    return c;
}

Coerced coerce_bytes(const FieldEntry &, PyObject *value) {
    if (is_exact(value, &PyBytes_Type)) return same(value);
    if (is_exact(value, &PyByteArray_Type))
        return Coerced::of_call_or_decline(PyBytes_FromObject(value), dr::CONVERSION_RAISED);
    return Coerced::declined(dr::TYPE_NOT_HANDLED);
}

Coerced coerce_duration(const FieldEntry &, PyObject *value) {
    const TypeCache &tc = type_cache();
    if (is_exact(value, tc.timedelta_type)) return same(value);
    if (is_exact(value, &PyFloat_Type)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value))) return Coerced::declined(dr::NOT_FINITE);
    } else if (!is_exact(value, &PyLong_Type)) {
        return Coerced::declined(dr::TYPE_NOT_HANDLED); // bool included
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Coerced::raised();
    if (PyDict_SetItem(kwargs.get(), tc.name_seconds, value) < 0) return Coerced::raised();
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return Coerced::raised();
    // timedelta(seconds=value): out-of-range values raise OverflowError, which is the
    // framework's to report.
    return Coerced::of_call_or_decline(PyObject_Call(tc.timedelta_type, args.get(), kwargs.get()),
                                       dr::CONVERSION_RAISED);
}

// Membership is tested with the other checks, once the value is in hand.
Coerced coerce_choice(const FieldEntry &, PyObject *value) { return same(value); }

} // namespace

// isinstance(value, cls): OK with the value itself, DECLINE when it is not an instance, ERROR
// when the test raised. For an exact str or int, whose class cannot be faked, and a class whose
// metaclass keeps type's own __instancecheck__, that is the subtype test the interpreter would
// end in; anything else is asked the interpreter's way.
Coerced instance_of(PyObject *value, PyObject *cls) {
#if VELMORA_FAST_ISINSTANCE
    if (PyType_Check(cls) && (is_exact(value, &PyUnicode_Type) || is_exact(value, &PyLong_Type))) {
        const TypeCache &tc = type_cache();
        if (compat::type_lookup(Py_TYPE(cls), tc.name_instancecheck) == tc.type_instancecheck)
            return PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject *>(cls))
                       ? same(value)
                       : Coerced::declined(dr::NOT_A_MEMBER);
    }
#endif
    const int found = PyObject_IsInstance(value, cls);
    if (found < 0) return Coerced::raised();
    return found ? same(value) : Coerced::declined(dr::NOT_A_MEMBER);
}

namespace {

Coerced coerce_enum(const FieldEntry &entry, PyObject *value) {
    // Found by its bytes, the member that the steps below give an exact str while nothing they
    // read has changed, without hashing the str (a field without its maps has no such member).
    const char *text = nullptr;
    size_t size = 0;
    if (ascii_text(value, text, size))
        if (PyObject *member = enum_member_of_text(entry, text, size)) return same(member);
    // The framework always gives all three; a field built without them is left to it.
    if (!entry.enum_cls || !entry.enum_by_value || !entry.enum_by_name)
        return Coerced::declined(dr::CONFIG_MISSING);
    Coerced member_itself = instance_of(value, entry.enum_cls.get());
    if (member_itself.result != CoerceResult::DECLINE) return member_itself;

    // Direct lookups: a dict subclass's __getitem__ or __missing__ is never consulted. Maps
    // that are not dicts cannot be looked up here at all.
    if (!PyDict_Check(entry.enum_by_value.get())) return Coerced::declined(dr::CONFIG_NOT_HANDLED);
    PyObject *member = PyDict_GetItemWithError(entry.enum_by_value.get(), value);
    if (member) return same(member);
    if (PyErr_Occurred()) return Coerced::declined_clearing(dr::UNHASHABLE);
    if (!is_exact(value, &PyUnicode_Type)) return Coerced::declined(dr::NOT_A_MEMBER);
    if (!PyDict_Check(entry.enum_by_name.get())) return Coerced::declined(dr::CONFIG_NOT_HANDLED);
    member = PyDict_GetItemWithError(entry.enum_by_name.get(), value);
    if (member) return same(member);
    return Coerced::declined_clearing(dr::NOT_A_MEMBER);
}

// ---- constraints -----------------------------------------------------------------------------

// A constraint that failed; an explanation under way is told its limit, and what was measured.
Status failed(Reason reason, PyObject *limit) {
    if (explaining()) note_limit(limit);
    return Status::declined(reason);
}
Status failed(Reason reason, int64_t limit, int64_t measured) {
    if (explaining()) note_limit(limit, measured);
    return Status::declined(reason);
}

Status lengths(const FieldEntry &entry, Py_ssize_t length) {
    if (entry.min_length >= 0 && length < entry.min_length)
        return failed(dr::MIN_LENGTH, entry.min_length, length);
    if (entry.max_length >= 0 && length > entry.max_length)
        return failed(dr::MAX_LENGTH, entry.max_length, length);
    return Status::passed();
}

Status pattern(const FieldEntry &entry, PyObject *value) {
    if (!entry.pattern) return Status::passed();
    Ref match;
    if (entry.pattern_search) {
        PyObject *args[] = {entry.pattern.get(), value};
        match = Ref::steal(PyObject_Vectorcall(entry.pattern_search.get(), args, 2, nullptr));
    } else {
        match = Ref::steal(
            PyObject_CallMethodOneArg(entry.pattern.get(), type_cache().name_search, value));
    }
    // A pattern that cannot search this text (not a compiled str pattern) is the framework's.
    if (!match) return Status::declined_clearing(dr::CONFIG_NOT_HANDLED);
    return match.get() == Py_None ? failed(dr::PATTERN, entry.pattern.get()) : Status::passed();
}

Status check_str(const FieldEntry &entry, PyObject *value) {
    Status s = lengths(entry, PyUnicode_GET_LENGTH(value));
    return s.ok() ? pattern(entry, value) : s;
}

Status check_bytes(const FieldEntry &entry, PyObject *value) {
    return lengths(entry, PyBytes_GET_SIZE(value));
}

// One bound: DECLINE with `reason` when value < bound (op Py_LT) or value > bound (Py_GT),
// ERROR when the comparison raised (it reaches the caller), OK otherwise. Two exact ints that
// fit in 64 bits, or two exact floats, compare as the interpreter compares them, without a call;
// anything else asks the objects. Inlined into both bounds: out of line, the call and its
// returned outcome cost as much as the comparison of two ints.
[[gnu::always_inline]] inline Status within(PyObject *value, PyObject *bound, int op,
                                            Reason reason) {
    int beyond = -1;
    if (is_exact(value, &PyLong_Type) && is_exact(bound, &PyLong_Type)) {
        int overflow_v = 0, overflow_b = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow_v);
        const long long b = PyLong_AsLongLongAndOverflow(bound, &overflow_b);
        if (!overflow_v && !overflow_b) beyond = op == Py_LT ? v < b : v > b;
    } else if (is_exact(value, &PyFloat_Type) && is_exact(bound, &PyFloat_Type)) {
        const double v = PyFloat_AS_DOUBLE(value), b = PyFloat_AS_DOUBLE(bound);
        beyond = op == Py_LT ? v < b : v > b;
    }
    if (beyond < 0) {
        beyond = PyObject_RichCompareBool(value, bound, op);
        if (beyond < 0) return Status::raised();
    }
    return beyond ? failed(reason, bound) : Status::passed();
}

// The lower bound is tested first.
Status bounds(const FieldEntry &entry, PyObject *value) {
    if (entry.min_value) {
        const Status s = within(value, entry.min_value.get(), Py_LT, dr::MIN_VALUE);
        if (!s.ok()) return s;
    }
    if (entry.max_value) return within(value, entry.max_value.get(), Py_GT, dr::MAX_VALUE);
    return Status::passed();
}

Status multiple(const FieldEntry &entry, PyObject *value) {
    if (!entry.multiple_of) return Status::passed();
    Ref rest = Ref::steal(PyNumber_Remainder(value, entry.multiple_of.get()));
    if (!rest) {
        if (explaining()) note_limit(entry.multiple_of.get());
        return Status::declined_clearing(dr::MULTIPLE_OF);
    }
    const int nonzero = PyObject_IsTrue(rest.get());
    if (nonzero < 0) return Status::raised();
    return nonzero ? failed(dr::MULTIPLE_OF, entry.multiple_of.get()) : Status::passed();
}

Status check_number(const FieldEntry &entry, PyObject *value) {
    Status s = bounds(entry, value);
    return s.ok() ? multiple(entry, value) : s;
}

// Digits and places as as_tuple() reports them, for the common case.
Status places_and_digits(const FieldEntry &entry, int64_t ndigits, int64_t exponent) {
    if (entry.max_digits >= 0 && ndigits > entry.max_digits)
        return failed(dr::MAX_DIGITS, entry.max_digits, ndigits);
    // Places are -exponent for a negative exponent; compared without negating, which could
    // overflow.
    if (entry.decimal_places >= 0 && exponent < 0 && exponent < -entry.decimal_places)
        return failed(dr::DECIMAL_PLACES, entry.decimal_places, -exponent);
    return Status::passed();
}

// Far beyond any exponent a decimal context allows, and far from overflowing what follows.
constexpr int64_t kMaxAdjusted = int64_t(1) << 61;

// The coefficient's digit count and the exponent of a finite decimal, read from its canonical
// text ("1234.50", "-0.001", "1.2E+7"). as_tuple() builds a named tuple through Python code and
// costs ten times more than str(); the text carries the same two numbers. False for anything
// else (NaN, infinities, an exponent past 64 bits): the caller then asks as_tuple() itself.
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

Status digits(const FieldEntry &entry, PyObject *value) {
    if (entry.max_digits < 0 && entry.decimal_places < 0) return Status::passed();
    // Neither str() nor as_tuple() of an immutable class can be replaced, so its text is as good
    // a source as the tuple.
    if (PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_IMMUTABLETYPE)) {
        Ref text = Ref::steal(PyObject_Str(value));
        if (!text) return Status::raised();
        int64_t ndigits = 0, exponent = 0;
        if (is_exact(text.get(), &PyUnicode_Type) &&
            finite_decimal_shape(text.get(), ndigits, exponent))
            return places_and_digits(entry, ndigits, exponent);
    }

    Ref parts = Ref::steal(PyObject_CallMethodNoArgs(value, type_cache().name_as_tuple));
    if (!parts) return Status::raised();
    PyObject *t = parts.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3)
        return Status::declined(dr::TYPE_NOT_HANDLED);
    if (entry.max_digits >= 0) {
        PyObject *coefficient = PyTuple_GET_ITEM(t, 1);
        if (!PyTuple_Check(coefficient)) return failed(dr::MAX_DIGITS, entry.max_digits, -1);
        if (PyTuple_GET_SIZE(coefficient) > entry.max_digits)
            return failed(dr::MAX_DIGITS, entry.max_digits, PyTuple_GET_SIZE(coefficient));
    }
    if (entry.decimal_places >= 0) {
        // NaN and infinities carry a str exponent.
        PyObject *exponent = PyTuple_GET_ITEM(t, 2);
        if (!is_exact(exponent, &PyLong_Type))
            return failed(dr::DECIMAL_PLACES, entry.decimal_places, -1);
        int overflow = 0;
        const long long exp = PyLong_AsLongLongAndOverflow(exponent, &overflow);
        if (overflow || (exp == -1 && PyErr_Occurred())) {
            if (explaining()) note_limit(entry.decimal_places, -1);
            return Status::declined_clearing(dr::DECIMAL_PLACES);
        }
        return places_and_digits(entry, 0, exp);
    }
    return Status::passed();
}

// A DECIMAL field converts and checks in one step: the digit count and exponent that the checks
// need come from the text the decimal was read from, when it was a plain literal.
Coerced coerce_decimal(const FieldEntry &entry, PyObject *value) {
    DecimalShape shape{0, 0};
    bool shape_known = false;
    Coerced c = decimal_of(value, shape, shape_known);
    if (!c.is_ok()) return c;
    Status s = bounds(entry, c.value.get());
    if (s.ok())
        s = shape_known ? places_and_digits(entry, shape.ndigits, shape.exponent)
                        : digits(entry, c.value.get());
    if (!s.ok()) return s;
    return c;
}

Status check_choice(const FieldEntry &entry, PyObject *value) {
    // Found by its bytes in a frozenset of them (a field without one finds nothing this way).
    const char *text = nullptr;
    size_t size = 0;
    if (ascii_text(value, text, size) && choice_of_text(entry, text, size)) return Status::passed();
    if (!entry.choices) return Status::declined(dr::CONFIG_MISSING);
    // Only a set or frozenset can be tested here (a list of choices is the framework's).
    if (!PyAnySet_Check(entry.choices.get())) return Status::declined(dr::CONFIG_NOT_HANDLED);
    const int found = PySet_Contains(entry.choices.get(), value);
    if (found < 0) return Status::declined_clearing(dr::UNHASHABLE);
    return found ? Status::passed() : failed(dr::CHOICES, entry.choices.get());
}

// ---- the table -------------------------------------------------------------------------------

struct ValidationRule {
    uint8_t code;
    CoerceFn coerce;
    CoerceFn item; // in a container; not_handled where a code has no item rule
    CheckFn check;
    uint32_t reads;      // the arguments that coerce and check read
    uint32_t item_reads; // the arguments that item reads
    ConfigFn config;     // what check() reports about the arguments read
};

constexpr uint32_t kBounds = reads::MIN_VALUE | reads::MAX_VALUE;
constexpr uint32_t kLengths = reads::MIN_LENGTH | reads::MAX_LENGTH;
constexpr uint32_t kEnum = reads::ENUM_CLS | reads::ENUM_BY_VALUE | reads::ENUM_BY_NAME;

// What validation does with each code; every other code (JSON included) is not handled.
constexpr ValidationRule validation_rules[] = {
    {type_code::PASSTHROUGH, not_handled, passthrough, no_constraints, 0, 0, config_none},
    {type_code::STR, coerce_str, coerce_str_item, check_str,
     kLengths | reads::PATTERN | reads::TRIM | reads::ALLOW_BLANK, 0, config_str},
    {type_code::INT, coerce_int, coerce_int, check_number, kBounds | reads::MULTIPLE_OF, 0,
     config_number},
    {type_code::FLOAT, coerce_float, coerce_float, check_number, kBounds | reads::MULTIPLE_OF, 0,
     config_number},
    {type_code::BOOL, coerce_bool, coerce_bool, no_constraints, 0, 0, config_none},
    {type_code::DATE, coerce_date, coerce_date, no_constraints, 0, 0, config_none},
    {type_code::DATETIME, coerce_datetime, coerce_datetime, no_constraints, 0, 0, config_none},
    {type_code::TIME, coerce_time, coerce_time, no_constraints, 0, 0, config_none},
    {type_code::DECIMAL, coerce_decimal, not_handled, no_constraints, // checks included
     kBounds | reads::MAX_DIGITS | reads::DECIMAL_PLACES, 0, config_decimal},
    {type_code::UUID, coerce_uuid, coerce_uuid, no_constraints, 0, 0, config_none},
    {type_code::BYTES, coerce_bytes, not_handled, check_bytes, kLengths, 0, config_bytes},
    {type_code::DURATION, coerce_duration, not_handled, no_constraints, 0, 0, config_none},
    {type_code::CHOICE, coerce_choice, not_handled, check_choice, reads::CHOICES, 0, config_choice},
    {type_code::ENUM, coerce_enum, not_handled, no_constraints, kEnum, 0, config_enum},
    {type_code::NESTED, coerce_nested, coerce_nested, no_constraints, reads::NESTED_PLAN,
     reads::NESTED_PLAN, config_nested},
};

constexpr std::array<ValidationRule, 256> validation =
    by_code(validation_rules,
            ValidationRule{0, not_handled, not_handled, no_constraints, 0, 0, config_none});

// A field with none of the constraints its check reads has nothing to check after conversion:
// no check, and the walk makes no call.
CheckFn check_of(const FieldEntry &e, CheckFn check) {
    if (check == no_constraints) return nullptr;
    if (check == check_number && !e.min_value && !e.max_value && !e.multiple_of) return nullptr;
    if ((check == check_str || check == check_bytes) && e.min_length < 0 && e.max_length < 0 &&
        !e.pattern)
        return nullptr;
    return check;
}

// A bound for the quick check of an INT field: absent, or an exact int that fits in 64 bits.
bool int_limit(PyObject *bound, int64_t absent, int64_t &out) {
    if (!bound) {
        out = absent;
        return true;
    }
    return is_exact(bound, &PyLong_Type) && compat::int64_of(bound, out);
}

// A bound for the quick check of a FLOAT field: absent, an exact float that is not NaN, or an
// exact int that a double holds exactly (a float compares with such an int as with its double).
bool float_limit(PyObject *bound, double absent, double &out) {
    constexpr int64_t kExact = int64_t(1) << 53;
    int64_t whole = 0;
    if (!bound) {
        out = absent;
    } else if (is_exact(bound, &PyFloat_Type)) {
        out = PyFloat_AS_DOUBLE(bound);
        if (std::isnan(out)) return false;
    } else if (is_exact(bound, &PyLong_Type) && compat::int64_of(bound, whole) && whole <= kExact &&
               whole >= -kExact) {
        out = static_cast<double>(whole);
    } else {
        return false;
    }
    return true;
}

// The quick form of the field's check, where it has one (quick_check).
void bind_quick(FieldEntry &e) {
    e.quick = quick_check::CALL;
    if (e.check == check_str && !e.pattern) {
        e.quick = quick_check::LENGTHS;
        e.quick_lo.i = std::max<int64_t>(e.min_length, 0);
        e.quick_hi.i = e.max_length < 0 ? INT64_MAX : e.max_length;
    } else if (e.check == check_number && !e.multiple_of) {
        if (e.code == type_code::INT && int_limit(e.min_value.get(), INT64_MIN, e.quick_lo.i) &&
            int_limit(e.max_value.get(), INT64_MAX, e.quick_hi.i))
            e.quick = quick_check::INT_RANGE;
        else if (e.code == type_code::FLOAT &&
                 float_limit(e.min_value.get(), -HUGE_VAL, e.quick_lo.d) &&
                 float_limit(e.max_value.get(), HUGE_VAL, e.quick_hi.d))
            e.quick = quick_check::FLOAT_RANGE;
    }
}

// The exact type of which a code's coerce (above) gives instances back as they are, and when;
// `item` for its item rule, which sees none of the field's flags.
PyObject *kept_by_code(uint8_t code, uint8_t flags, bool item, uint8_t &when) {
    const TypeCache &tc = type_cache();
    when = kept_when::ALWAYS;
    switch (code) {
    case type_code::PASSTHROUGH:
        if (!item) return nullptr; // a field's own value is the framework's
        when = kept_when::ANY;
        return nullptr;
    case type_code::STR:
        if (flags & ff::TRIM) return nullptr; // the edges are tested first
        if (!(flags & ff::ALLOW_BLANK)) when = kept_when::NOT_BLANK;
        return reinterpret_cast<PyObject *>(&PyUnicode_Type);
    case type_code::INT:
        return reinterpret_cast<PyObject *>(&PyLong_Type);
    case type_code::FLOAT:
        when = kept_when::FINITE;
        return reinterpret_cast<PyObject *>(&PyFloat_Type);
    case type_code::BOOL:
        return reinterpret_cast<PyObject *>(&PyBool_Type);
    case type_code::DATE:
        return tc.date_type;
    case type_code::DATETIME:
        return tc.datetime_type;
    case type_code::TIME:
        return tc.time_type;
    case type_code::UUID:
        return tc.uuid_type;
    case type_code::BYTES:
        return item ? nullptr : reinterpret_cast<PyObject *>(&PyBytes_Type);
    case type_code::DURATION:
        return item ? nullptr : tc.timedelta_type;
    default:
        return nullptr;
    }
}

// What the field's value and its items keep: a container field's own value is always a new
// container (a single value's item rule is never asked).
void bind_kept(FieldEntry &e) {
    PyObject *type = kept_by_code(e.code, e.flags, false, e.kept);
    e.kept_type =
        e.container == container_kind::NONE ? reinterpret_cast<PyTypeObject *>(type) : nullptr;
    e.item_kept_type = reinterpret_cast<PyTypeObject *>(kept_by_code(e.code, 0, true, e.item_kept));
}

} // namespace

void bind_rules(FieldEntry &entry) {
    const ValidationRule &rule = validation[entry.code];
    entry.coerce = rule.coerce;
    entry.coerce_item = rule.item;
    entry.check = check_of(entry, rule.check);
    bind_quick(entry);
    bind_kept(entry);
}

void check_field_rules(const FieldEntry &entry, EntryCheck &check) {
    const ValidationRule &rule = validation[entry.code];
    const bool single = entry.container == container_kind::NONE;
    if (entry.container > container_kind::DICT) return; // the container declines first
    if (single ? rule.coerce == not_handled : rule.item == not_handled) {
        // Every argument is moot: nothing of this field is validated here.
        check_unvalidated(entry, check, single);
        return;
    }
    check_unread_arguments(entry, check, single ? rule.reads : rule.item_reads, single);
    if (single || rule.item_reads)
        rule.config(entry, check, single ? Scope::EVERY_VALUE : Scope::NON_EMPTY);
}

} // namespace velmora
