#pragma once

#include "common/ref.h"

#include <cstdint>
#include <vector>

namespace velmora {

namespace container_kind {
constexpr uint8_t NONE = 0, LIST = 1, SET = 2, TUPLE = 3, DICT = 4;
}

namespace field_flags {
constexpr uint8_t REQUIRED = 1, ALLOW_NULL = 2, HAS_DEFAULT = 4, READ_ONLY = 8, TRIM = 16,
                  ALLOW_BLANK = 32;
}

struct FieldPlan;

// One compiled field. Empty references are absent constraints; negative integers likewise.
struct FieldEntry {
    Ref name;
    Ref default_value;
    Ref min_value;
    Ref max_value;
    Ref multiple_of;
    Ref choices;
    Ref enum_cls;
    Ref enum_by_value;
    Ref enum_by_name;
    int64_t min_length = -1;
    int64_t max_length = -1;
    int64_t min_items = -1;
    int64_t max_items = -1;
    int64_t max_digits = -1;
    int64_t decimal_places = -1;
    Ref pattern;
    int64_t max_keys = -1;
    Ref nested_plan;
    FieldPlan *nested_native = nullptr; // borrowed from nested_plan
    uint8_t code = 255;
    uint8_t container = 0;
    uint8_t flags = 0;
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

    // True while this plan or a plan that nests it is being validated.
    bool in_use() const;

    // Drops every entry: the plan is empty (and consistent) before the first reference goes.
    void release_entries();

    FieldPlan() = default;
    FieldPlan(const FieldPlan &) = delete;
    FieldPlan &operator=(const FieldPlan &) = delete;
    ~FieldPlan();
};

// OK with a new result dict, DECLINE (no exception set) or ERROR (exception set).
Coerced validate_payload(FieldPlan &plan, PyObject *payload);

} // namespace velmora
