/*
 * Tries an entry's configuration once, before any payload is seen, and reports to an EntryCheck
 * what it will do to values. check_field_rules (coerce.cpp) picks the table row of the field's
 * code. A code without a rule goes to check_unvalidated and nothing else; otherwise
 * check_unread_arguments runs first, then the row's config function. Numeric rules build a zero of
 * the field's kind and run the real comparisons and remainders on it. An exception still pending
 * on return ends the walk in check_fields.cpp, so a step that could run Python code must not
 * follow one.
 */
#include "field_plan/check_rules.h"

#include "convert/convert.h"
#include "field_plan/coerce.h"

#include <cmath>
#include <cstring>
#include <string>

namespace velmora {

namespace {

namespace dr = decline_reason;
namespace ff = field_flags;

// Ties one reads:: bit to the argument's name in a finding and to a test of whether add() was
// given it.
struct Argument {
    uint32_t bit;
    const char *name;
    bool (*given)(const FieldEntry &);
};
// Object arguments count as given when their reference is set, numeric limits when they are not
// negative. Every reads:: bit needs a row here: without one, an argument that a rule does not read
// would go unreported. Findings come out in the order of the rows.
constexpr Argument arguments[] = {
    {reads::MIN_VALUE, "min_value", [](const FieldEntry &e) { return bool(e.min_value); }},
    {reads::MAX_VALUE, "max_value", [](const FieldEntry &e) { return bool(e.max_value); }},
    {reads::MULTIPLE_OF, "multiple_of", [](const FieldEntry &e) { return bool(e.multiple_of); }},
    {reads::CHOICES, "choices", [](const FieldEntry &e) { return bool(e.choices); }},
    {reads::ENUM_CLS, "enum_cls", [](const FieldEntry &e) { return bool(e.enum_cls); }},
    {reads::ENUM_BY_VALUE, "enum_by_value",
     [](const FieldEntry &e) { return bool(e.enum_by_value); }},
    {reads::ENUM_BY_NAME, "enum_by_name", [](const FieldEntry &e) { return bool(e.enum_by_name); }},
    {reads::MIN_LENGTH, "min_length", [](const FieldEntry &e) { return e.min_length >= 0; }},
    {reads::MAX_LENGTH, "max_length", [](const FieldEntry &e) { return e.max_length >= 0; }},
    {reads::MAX_DIGITS, "max_digits", [](const FieldEntry &e) { return e.max_digits >= 0; }},
    {reads::DECIMAL_PLACES, "decimal_places",
     [](const FieldEntry &e) { return e.decimal_places >= 0; }},
    {reads::PATTERN, "pattern", [](const FieldEntry &e) { return bool(e.pattern); }},
    {reads::NESTED_PLAN, "nested_plan", [](const FieldEntry &e) { return bool(e.nested_plan); }},
    {reads::TRIM, "flags TRIM", [](const FieldEntry &e) { return bool(e.flags & ff::TRIM); }},
    {reads::ALLOW_BLANK, "flags ALLOW_BLANK",
     [](const FieldEntry &e) { return bool(e.flags & ff::ALLOW_BLANK); }},
};

// The uint8_t is promoted to int, so std::to_string writes it as a number and not as a character.
std::string code_text(uint8_t code) {
    const char *name = type_code_name(code);
    return name ? std::string(name) : std::to_string(code) + " (no TypeCode)";
}

// Being a plain pointer, it needs a std::string on one side of each +, hence the explicit
// conversions where a literal stands next to it.
const char *const kEveryValue = "every present value declines";

// With min_length 5 and max_length 3, a length of 4 is both too short and too long, and no other
// length fits either. Equal limits leave one length and are not reported.
void config_lengths(const FieldEntry &entry, EntryCheck &check) {
    if (entry.min_length >= 0 && entry.max_length >= 0 && entry.min_length > entry.max_length)
        check.declines("max_length", dr::MAX_LENGTH,
                       std::to_string(entry.max_length) + " is below min_length " +
                           std::to_string(entry.min_length) + ": " + kEveryValue);
}

void config_pattern(const FieldEntry &entry, EntryCheck &check) {
    PyObject *p = entry.pattern.get();
    if (!p) return;
    // A build without the search-method shortcut has no pattern_search: the class tells.
    if (entry.pattern_search || std::strcmp(Py_TYPE(p)->tp_name, "re.Pattern") == 0) {
        // A compiled bytes pattern refuses to search text.
        Ref source = Ref::steal(PyObject_GetAttrString(p, "pattern"));
        // Without a source there is nothing to judge, so no finding is made.
        if (!source) drop_or_raise();
        if (source && PyBytes_Check(source.get()))
            check.declines("pattern", dr::CONFIG_NOT_HANDLED,
                           "is a bytes pattern, which cannot search text: " +
                               std::string(kEveryValue));
        // A compiled pattern is settled here, whether or not it gave a finding.
        return;
    }
    // A plain str or bytes has no search method and would fail the test below too; this branch
    // gives the message that points to re.compile.
    if (PyUnicode_Check(p) || PyBytes_Check(p)) {
        check.declines("pattern", dr::CONFIG_NOT_HANDLED,
                       "is " + a_type(p) + ", not a compiled pattern (re.compile): " + kEveryValue);
        return;
    }
    // Any other object is accepted if it offers search, because pattern() calls that method by
    // name when there is no pattern_search.
    Ref search = Ref::steal(PyObject_GetAttr(p, type_cache().name_search));
    if (!search) drop_or_raise();
    // The method is looked up but not called: one that raises on a text shows only in pattern(),
    // which then declines.
    if (!search || !PyCallable_Check(search.get()))
        check.declines("pattern", dr::CONFIG_NOT_HANDLED,
                       "is " + a_type(p) + " without a search method: " + kEveryValue);
}

// A number of the field's own kind, to try the configuration on.
Ref sample_of(uint8_t code) {
    // The kind matters: with multiple_of Decimal("0.1"), 0 % it works for an INT field, while 0.0
    // % it raises TypeError for a FLOAT field.
    switch (code) {
    case type_code::FLOAT:
        return Ref::steal(PyFloat_FromDouble(0.0));
    case type_code::DECIMAL:
        // The temporary Ref keeps the int alive until the call has returned.
        return Ref::steal(
            PyObject_CallOneArg(type_cache().decimal_type, Ref::steal(PyLong_FromLong(0)).get()));
    default:
        return Ref::steal(PyLong_FromLong(0));
    }
}

// The sample stands on the left and op is the one within() uses: Py_LT for min_value, Py_GT for
// max_value.
void config_bound(EntryCheck &check, const char *argument, PyObject *bound, PyObject *sample,
                  int op) {
    if (PyFloat_Check(bound) && std::isnan(PyFloat_AS_DOUBLE(bound))) {
        check.ignored(argument, dr::CONFIG_NOT_HANDLED,
                      std::string("is NaN: no value compares ") +
                          (op == Py_LT ? "below" : "above") + " it: ignored");
        return;
    }
    Ref compared = Ref::steal(PyObject_RichCompare(sample, bound, op));
    // The answer itself is dropped: 0 < 5 is true for min_value 5, which says nothing against the
    // bound. Only a comparison that raises is a finding.
    if (compared) return;
    const std::string exception = shown(take_exception());
    // SOME_VALUES, since a value that fails to convert declines before it meets the bounds.
    check.raises(argument, dr::CONFIG_NOT_HANDLED,
                 shown(repr_text(bound)) + " cannot be compared with the field's values (" +
                     exception + "): execute raises for every value it converts",
                 Scope::SOME_VALUES);
}

void config_bounds(const FieldEntry &entry, EntryCheck &check, PyObject *sample) {
    if (entry.min_value) config_bound(check, "min_value", entry.min_value.get(), sample, Py_LT);
    if (entry.max_value) config_bound(check, "max_value", entry.max_value.get(), sample, Py_GT);
    // A pending exception must not be carried into another comparison.
    if (PyErr_Occurred() || !entry.min_value || !entry.max_value) return;
    // min_value 10 with max_value 5 gives 10 > 5, so nothing fits; 5 with 5 still admits 5.
    const int crossed =
        PyObject_RichCompareBool(entry.min_value.get(), entry.max_value.get(), Py_GT);
    // Bounds that cannot be compared with each other give no finding, as execute() compares each
    // one with the value only.
    if (crossed < 0) {
        drop_or_raise();
        return;
    }
    if (crossed)
        check.declines("max_value", dr::MAX_VALUE,
                       shown(repr_text(entry.max_value.get())) + " is below min_value " +
                           shown(repr_text(entry.min_value.get())) + ": " + kEveryValue);
}

} // namespace

// check_field_rules calls config without a null test, so rows that read no arguments need a
// function that does nothing.
void config_none(const FieldEntry &, EntryCheck &, Scope) {}

void config_str(const FieldEntry &entry, EntryCheck &check, Scope) {
    config_lengths(entry, check);
    // coerce_str declines an empty str without ALLOW_BLANK, so check_str sees a length of at least
    // 1, which exceeds 0.
    if (entry.max_length == 0 && !(entry.flags & ff::ALLOW_BLANK))
        check.declines("max_length", dr::MAX_LENGTH,
                       "is 0, which leaves only the empty string, and the field is not "
                       "ALLOW_BLANK: " +
                           std::string(kEveryValue));
    config_pattern(entry, check);
}

// A max_length of 0 is no finding here: coerce_bytes has no blank rule, so empty bytes still pass.
void config_bytes(const FieldEntry &entry, EntryCheck &check, Scope) {
    config_lengths(entry, check);
}

void config_number(const FieldEntry &entry, EntryCheck &check, Scope) {
    Ref sample = sample_of(entry.code);
    if (!sample) {
        drop_or_raise();
        return;
    }
    config_bounds(entry, check, sample.get());
    if (!entry.multiple_of || PyErr_Occurred()) return;
    // What multiple() computes for the value 0, which every multiple_of divides.
    Ref rest = Ref::steal(PyNumber_Remainder(sample.get(), entry.multiple_of.get()));
    // A multiple_of of 0 ends here with ZeroDivisionError, which multiple() turns into a decline
    // for each value.
    if (!rest) {
        const std::string exception = shown(take_exception());
        check.declines("multiple_of", dr::MULTIPLE_OF,
                       "is " + shown(repr_text(entry.multiple_of.get())) +
                           ": the remainder raises (" + exception + "): " + kEveryValue);
        return;
    }
    // A NaN multiple_of reaches this: 0 % NaN is NaN, which is true.
    const int nonzero = PyObject_IsTrue(rest.get());
    if (nonzero < 0) {
        drop_or_raise();
    } else if (nonzero) {
        check.declines("multiple_of", dr::MULTIPLE_OF,
                       "is " + shown(repr_text(entry.multiple_of.get())) +
                           ": even 0 leaves a remainder: " + kEveryValue);
    }
}

void config_decimal(const FieldEntry &entry, EntryCheck &check, Scope) {
    Ref sample = sample_of(entry.code);
    if (!sample) {
        drop_or_raise();
        return;
    }
    config_bounds(entry, check, sample.get());
    // A zero counts as one digit in finite_decimal_shape, and 1 > 0 already fails
    // places_and_digits.
    if (entry.max_digits == 0)
        check.declines("max_digits", dr::MAX_DIGITS,
                       "is 0, and every decimal has a digit: " + std::string(kEveryValue));
}

// Tests in the order of check_choice; the type must be settled before PySet_GET_SIZE, which is
// valid only for a set or frozenset.
void config_choice(const FieldEntry &entry, EntryCheck &check, Scope) {
    PyObject *choices = entry.choices.get();
    if (!choices)
        check.declines("choices", dr::CONFIG_MISSING,
                       "is missing, which a CHOICE field needs: " + std::string(kEveryValue));
    else if (!PyAnySet_Check(choices))
        check.declines("choices", dr::CONFIG_NOT_HANDLED,
                       "is " + a_type(choices) + ", not a set or frozenset: " + kEveryValue);
    else if (PySet_GET_SIZE(choices) == 0)
        check.declines("choices", dr::CHOICES, "is empty: " + std::string(kEveryValue));
}

void config_enum(const FieldEntry &entry, EntryCheck &check, Scope) {
    const char *missing = !entry.enum_cls        ? "enum_cls"
                          : !entry.enum_by_value ? "enum_by_value"
                          : !entry.enum_by_name  ? "enum_by_name"
                                                 : nullptr;
    // Only the first missing argument is named, as one is enough for coerce_enum to decline.
    if (missing) {
        check.declines(missing, dr::CONFIG_MISSING,
                       "is missing: an ENUM field needs enum_cls, enum_by_value and "
                       "enum_by_name: " +
                           std::string(kEveryValue));
        return;
    }
    // What coerce_enum asks first of every value.
    if (instance_of(Py_None, entry.enum_cls.get()).result == CoerceResult::ERROR) {
        // None serves as a probe: not being an instance is the normal answer, and only an error
        // counts, such as the TypeError of isinstance(None, 5).
        const std::string exception = shown(take_exception());
        check.raises("enum_cls", dr::CONFIG_NOT_HANDLED,
                     "is " + a_type(entry.enum_cls.get()) + ": isinstance() refuses it (" +
                         exception + "): execute raises for every present value");
        return;
    }
    // coerce_enum returns an enum_cls instance before it reads either map, and reads enum_by_name
    // only after enum_by_value had no match, so the second map is judged only if the first is a
    // dict.
    if (!PyDict_Check(entry.enum_by_value.get()))
        check.declines("enum_by_value", dr::CONFIG_NOT_HANDLED,
                       "is " + a_type(entry.enum_by_value.get()) +
                           ", not a dict: every value that is not an enum_cls instance declines",
                       Scope::SOME_VALUES);
    else if (!PyDict_Check(entry.enum_by_name.get()))
        check.declines("enum_by_name", dr::CONFIG_NOT_HANDLED,
                       "is " + a_type(entry.enum_by_name.get()) +
                           ", not a dict: every str that is neither an enum_cls instance nor a "
                           "key of enum_by_value declines",
                       Scope::SOME_VALUES);
}

// The one config function here that uses its scope: NESTED is the only row with item_reads, so the
// others run for single values only. The nested plan's own entries are left to Walk::plan.
void config_nested(const FieldEntry &entry, EntryCheck &check, Scope every) {
    if (!entry.nested_native)
        check.declines(
            "nested_plan", dr::CONFIG_MISSING,
            std::string("is missing, which a NESTED field needs: ") +
                (every == Scope::NON_EMPTY ? "every non-empty value declines" : kEveryValue),
            every);
}

// A code can be handled as a field and not as an item, as DECIMAL is. An empty container has no
// item to decline, hence NON_EMPTY.
void check_unvalidated(const FieldEntry &entry, EntryCheck &check, bool single) {
    if (single)
        check.declines("code", dr::CODE_NOT_HANDLED,
                       code_text(entry.code) + " is not validated natively: " + kEveryValue);
    else
        check.declines("code", dr::CODE_NOT_HANDLED,
                       code_text(entry.code) +
                           " items are not validated natively: every non-empty value declines",
                       Scope::NON_EMPTY);
}

void check_unread_arguments(const FieldEntry &entry, EntryCheck &check, uint32_t reads,
                            bool single) {
    // An INT row lacks the PATTERN bit, so a pattern given to an INT field is reported. For a
    // container the caller passes item_reads, which is 0 for STR, so min_length on a LIST of STR
    // is reported too.
    for (const Argument &a : arguments)
        if (!(reads & a.bit) && a.given(entry))
            check.ignored(a.name, dr::CONFIG_NOT_HANDLED,
                          std::string("is not read for ") +
                              (single ? "a " + code_text(entry.code) + " field"
                                      : "the items of a container (they get no constraints)") +
                              ": ignored");
}

} // namespace velmora
