#pragma once

#include "common/outcome.h"
#include "common/ref_list.h"
#include "common/stats.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

struct FieldPlan;
struct FieldEntry;
struct JsonKeys;  // validate_json.cpp
struct TextTable; // members_by_text.cpp
struct DumpKeys;  // dump/dump.h

// A field's rules, chosen by its type code when the field is added.
using CoerceFn = Coerced (*)(const FieldEntry &entry, PyObject *value);
using CheckFn = Status (*)(const FieldEntry &entry, PyObject *converted);

// When a field's coerce gives a value of its kept type back as it is (FieldEntry::kept_type).
namespace kept_when {
enum : uint8_t {
    ALWAYS,    // every exact instance
    NOT_BLANK, // an exact str of at least one code point
    FINITE,    // an exact float that is neither infinite nor NaN
    ANY,       // any value at all, of whatever type
};
} // namespace kept_when

// A field's check in a form that tells without a call that a converted value passes; where it
// cannot tell, or the value fails, the field's check runs as it is and gives the outcome.
namespace quick_check {
enum : uint8_t {
    CALL,        // none: the check runs
    LENGTHS,     // a str's length within [lo, hi] (no pattern)
    INT_RANGE,   // an exact int within [lo, hi], both exact ints (no multiple_of)
    FLOAT_RANGE, // an exact float within [lo, hi], both exact floats or ints a double holds exactly
};
} // namespace quick_check

// Every Python reference a field entry owns, listed once: the entry declares, visits and
// releases exactly these.
#define VELMORA_FIELD_REFS(X)                                                                      \
    X(name)                                                                                        \
    X(default_value)                                                                               \
    X(min_value)                                                                                   \
    X(max_value)                                                                                   \
    X(multiple_of)                                                                                 \
    X(choices)                                                                                     \
    X(enum_cls)                                                                                    \
    X(enum_by_value)                                                                               \
    X(enum_by_name)                                                                                \
    X(pattern)                                                                                     \
    X(pattern_search)                                                                              \
    X(nested_plan)

// One compiled field. Empty references are absent constraints; negative integers likewise.
struct FieldEntry {
    VELMORA_DECLARE_REFS(VELMORA_FIELD_REFS)
    int64_t min_length = -1;
    int64_t max_length = -1;
    int64_t min_items = -1;
    int64_t max_items = -1;
    int64_t max_digits = -1;
    int64_t decimal_places = -1;
    int64_t max_keys = -1;
    FieldPlan *nested_native = nullptr; // borrowed from nested_plan
    CoerceFn coerce = nullptr;          // the value itself
    CoerceFn coerce_item = nullptr;     // one item of a container value
    CheckFn check = nullptr;            // the constraints, on the converted value; null: none
    // The exact type of which `coerce` gives instances back as they are, as `kept` says (null:
    // none, and for every container field). A walk that owns a reference to such a value moves
    // it into the result instead of calling `coerce` for another.
    PyTypeObject *kept_type = nullptr;
    // Likewise for `coerce_item` and a container's items (null: none).
    PyTypeObject *item_kept_type = nullptr;
    // The limits of the quick check, inclusive; an absent one is the widest.
    union Limit {
        int64_t i;
        double d;
    };
    Limit quick_lo{0}, quick_hi{0};
    uint8_t code = type_code::UNSUPPORTED;
    uint8_t container = 0;
    uint8_t flags = 0;
    uint8_t kept = kept_when::ALWAYS;
    uint8_t item_kept = kept_when::ALWAYS;
    uint8_t quick = quick_check::CALL;
    // What add() was given, of which the three bytes above are the low 8 bits (for check()).
    int32_t given_code = 255;
    int32_t given_container = 0;
    int32_t given_flags = 0;
    // An ENUM field's members or a CHOICE field's choices by their text, read at the first lookup
    // and again whenever the maps have changed since; validation, which sees the entry as
    // read-only, keeps it up to date.
    mutable std::shared_ptr<TextTable> text_table;

    template <class F> void for_each_ref(F &&visit) const { VELMORA_VISIT_REFS(VELMORA_FIELD_REFS) }
};

// How a validation of a plan makes its result dict, worked out by the first validation after the
// plan last changed.
struct ResultShape {
    bool built = false;
    // Every name is an exact str and no two are equal: a validation gathers the entries' values
    // in plan order and makes the dict from them at once, instead of inserting them one by one.
    bool gathered = false;
    // By entry, for a gathered plan: its name (borrowed from the entry) and the name's hash.
    std::vector<PyObject *> names;
    std::vector<Py_hash_t> hashes;
    // The result's table when every field is in it, copied for each such result.
    std::vector<unsigned char> full_table;

    void reset() {
        built = gathered = false;
        names.clear();
        hashes.clear();
        full_table.clear();
    }
};

struct FieldPlan {
    std::vector<FieldEntry> fields;
    // Number of validations of this plan under way (nested and re-entrant ones included);
    // add() refuses to change the entries while it is non-zero.
    uint32_t running = 0;
    // The plans whose entries name this one, once per naming entry. add() also refuses while any
    // plan that nests this one, directly or further up, is running: a validation of the outer
    // plan must see the nested plans it started with.
    std::vector<FieldPlan *> nested_in;
    PlanStats stats;
    // What execute_json() compares keys with, made by its first call after the last add().
    std::shared_ptr<JsonKeys> json_keys;
    // What dump_json() writes for each field's name, made by its first call after the last add().
    std::shared_ptr<DumpKeys> dump_keys;
    // Reset by add() and by the release of the entries, whose names it borrows.
    ResultShape result_shape;

    // True while this plan or a plan that nests it is being validated.
    bool in_use() const;

    template <class F> void for_each_ref(F &&f) const {
        for (const FieldEntry &e : fields)
            e.for_each_ref(f);
    }
    // Drops every entry: the plan is empty (and consistent) before the first reference goes.
    void release_all();

    FieldPlan() = default;
    FieldPlan(const FieldPlan &) = delete;
    FieldPlan &operator=(const FieldPlan &) = delete;
    ~FieldPlan();
};

// The FieldPlan class and its methods.
void init_field_plan(nanobind::module_ &m);

} // namespace velmora
