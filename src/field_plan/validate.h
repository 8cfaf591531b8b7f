#pragma once

// Validation of whole payloads and of the values of NESTED fields, entry by entry in plan order.

#include "common/compat.h"
#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

#include <cmath>
#include <memory>

namespace velmora {

// OK with a new result dict, DECLINE (no exception set) or ERROR (exception set).
Coerced validate_payload(FieldPlan &plan, PyObject *payload);

// A LIST, SET or TUPLE field's converted items, in a full list that nothing else holds, shaped
// as the field's container and its item counts checked.
Coerced finish_sequence(const FieldEntry &entry, Ref items);

// A container's item `c` declined: noted, when it is being explained, with where it was (`key`
// in a dict, else `index`) and its value, unless `item` is null (an object read for a nested
// plan, which noted its own).
Coerced item_declined(Coerced c, PyObject *item, Py_ssize_t index, PyObject *key);

// A present, non-None value of a NESTED field: validated by the nested plan.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value);

// The result dict of one validation, made as the plan's shape says: for a gathered plan, the
// values are kept by entry in plan order and the dict is made from them once the last field
// passed (no Python code runs in between, so none can see it half made); for any other plan the
// values are set into a dict as they come, in plan order.
class ResultDict {
public:
    // `plan`'s shape must be built (result_shape_of()).
    explicit ResultDict(const FieldPlan &plan);
    ~ResultDict();
    ResultDict(const ResultDict &) = delete;
    ResultDict &operator=(const ResultDict &) = delete;

    // Makes what the values go into; ERROR if it cannot.
    Status open();
    // Entry i's value (`stored`, borrowed, or `owned`, taken over when set). A later entry of
    // the same name replaces the value at the earlier one's place, as setting it does.
    Status put(size_t i, const FieldEntry &entry, PyObject *stored, Ref owned) {
        if (gathered_) {
            values_[i] = owned ? owned.release() : Py_NewRef(stored);
            ++used_;
            return Status::passed();
        }
        if (PyDict_SetItem(dict_.get(), entry.name.get(), stored) < 0) return Status::raised();
        return Status::passed();
    }
    // OK with the dict, or ERROR.
    Coerced finish();

private:
    static constexpr size_t kInline = 16;
    const FieldPlan &plan_;
    const bool gathered_;
    Ref dict_;
    PyObject **values_ = nullptr;
    size_t used_ = 0;
    std::unique_ptr<PyObject *[]> heap_;
    PyObject *inline_[kInline];
};

// The plan's result shape, worked out if the plan changed since; ERROR if that could not be done.
Status build_result_shape(FieldPlan &plan);
inline Status result_shape_of(FieldPlan &plan) {
    // Every validation asks; only the first after a change works it out.
    if (__builtin_expect(plan.result_shape.built, 1)) return Status::passed();
    return build_result_shape(plan);
}

// A field's failure `s`, noted with where it was (`value` may be null) when it is a decline
// being explained.
Status field_declined(const FieldEntry &entry, Status s, PyObject *value);

// A present, non-None value of a container field, built as its kind says.
Coerced container_value(const FieldEntry &entry, PyObject *value);

// Whether a rule that keeps exact instances of `type` as `when` says (kept_when) would give
// `value` (not None) back as it is. Only item rules keep ANY value: a field's walk skips that test.
template <bool MayKeepAny>
[[gnu::always_inline]] inline bool kept_by(const PyTypeObject *type, uint8_t when,
                                           PyObject *value) {
    if (Py_TYPE(value) != type) return MayKeepAny && when == kept_when::ANY;
    switch (when) {
    case kept_when::NOT_BLANK:
        return PyUnicode_GET_LENGTH(value) != 0;
    case kept_when::FINITE:
        return std::isfinite(PyFloat_AS_DOUBLE(value));
    default:
        return true;
    }
}

// Whether the field's coerce would give `value` (not None) back as it is.
[[gnu::always_inline]] inline bool kept_as_is(const FieldEntry &entry, PyObject *value) {
    return kept_by<false>(entry.kept_type, entry.kept, value);
}

// Whether the field's coerce_item would give `item` (a container's item) back as it is.
[[gnu::always_inline]] inline bool item_kept_as_is(const FieldEntry &entry, PyObject *item) {
    return kept_by<true>(entry.item_kept_type, entry.item_kept, item);
}

// Whether `converted`, a value that the field's coerce gave or kept, passes the field's check by
// its quick form alone.
[[gnu::always_inline]] inline bool passes_quickly(const FieldEntry &entry, PyObject *converted) {
    switch (entry.quick) {
    case quick_check::LENGTHS: {
        const int64_t n = PyUnicode_GET_LENGTH(converted); // a STR field's value is an exact str
        return n >= entry.quick_lo.i && n <= entry.quick_hi.i;
    }
    case quick_check::INT_RANGE: {
        int64_t x = 0;
        return Py_IS_TYPE(converted, &PyLong_Type) && compat::int64_of(converted, x) &&
               x >= entry.quick_lo.i && x <= entry.quick_hi.i;
    }
    case quick_check::FLOAT_RANGE: {
        if (!Py_IS_TYPE(converted, &PyFloat_Type)) return false;
        const double d = PyFloat_AS_DOUBLE(converted);
        return d >= entry.quick_lo.d && d <= entry.quick_hi.d;
    }
    default:
        return false;
    }
}

// The field's constraints on a converted value: passed at once where the quick form tells,
// else the check's own outcome (its declines, notes and calls as they are).
[[gnu::always_inline]] inline Status checked(const FieldEntry &entry, PyObject *converted) {
    if (!entry.check || passes_quickly(entry, converted)) return Status::passed();
    return entry.check(entry, converted);
}

// Puts a field's entry, entry i of the plan, into `result` from the payload's value for it,
// `value` (a reference of the walk's, which this takes): its default, None or nothing when
// `value` is null (the payload does not have it), None for None where the field may be null,
// else the converted value, constraints checked. A value that the conversion would give back as
// it is goes into the result with the walk's reference, instead of taking one more for it. A
// decline or an error is the walk's. Inlined into both walks, which run it for every field.
[[gnu::always_inline]] inline Status store_field(ResultDict &result, size_t i,
                                                 const FieldEntry &entry, Ref value) {
    PyObject *const v = value.get();
    PyObject *stored = nullptr;
    Ref converted;
    if (!v) {
        const uint8_t flags = entry.flags;
        if (flags & field_flags::HAS_DEFAULT) {
            stored = entry.default_value.get();
        } else if (flags & field_flags::REQUIRED) {
            return field_declined(entry, Status::declined(decline_reason::MISSING_KEY), nullptr);
        } else if (flags & field_flags::ALLOW_NULL) {
            stored = Py_None;
        } else {
            return Status::passed(); // left out
        }
    } else if (v == Py_None) {
        if (!(entry.flags & field_flags::ALLOW_NULL))
            return field_declined(entry, Status::declined(decline_reason::NULL_NOT_ALLOWED), v);
        stored = Py_None;
    } else if (kept_as_is(entry, v)) {
        // `value` keeps it alive while the checks run Python code.
        const Status s = checked(entry, v);
        if (!s.ok()) return field_declined(entry, s, v);
        stored = v;
        converted = std::move(value);
    } else if (entry.container != container_kind::NONE) {
        Coerced c = container_value(entry, v);
        if (!c.is_ok()) return field_declined(entry, c.status(), v);
        converted = std::move(c.value);
        stored = converted.get();
    } else {
        Coerced c = entry.coerce(entry, v);
        if (!c.is_ok()) return field_declined(entry, c.status(), v);
        const Status s = checked(entry, c.value.get());
        if (!s.ok()) return field_declined(entry, s, v);
        converted = std::move(c.value);
        stored = converted.get();
    }
    return result.put(i, entry, stored, std::move(converted));
}

} // namespace velmora
