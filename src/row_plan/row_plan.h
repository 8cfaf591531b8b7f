#pragma once

#include "common/outcome.h"
#include "common/ref_list.h"
#include "common/stats.h"
#include "convert/convert.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace velmora {

struct ColumnEntry {
    Ref key;  // looked up in each row dict
    Ref attr; // stored under in __dict__ and _original_values; the placeholder's field_name
    HydrateFn hydrate_value = nullptr; // the code's hydration rule, chosen when the column is added
    // The value read from the row is the value stored (a trusted type, no placeholder).
    bool stored_as_read = false;
    uint8_t code = type_code::UNSUPPORTED;
    uint8_t flags = 0;
    // What add() was given, of which code and flags are the low 8 bits (for check()).
    int32_t given_code = 255;
    int32_t given_flags = 0;
};

// Every Python reference of a plan's model binding, listed once.
#define VELMORA_ROW_BINDING_REFS(X) X(model_cls) X(model_new) X(related_not_loaded) X(model_name)

struct RowPlan {
    std::vector<ColumnEntry> columns;
    VELMORA_DECLARE_REFS(VELMORA_ROW_BINDING_REFS)
    // model_new is object.__new__ itself (so execute may call object's allocator directly).
    bool new_is_object_new = false;
    // Number of execute() calls of this plan under way (re-entrant ones included);
    // add() and set_model() refuse to change the plan while it is non-zero.
    uint32_t running = 0;
    // set_model() is under way (its lookup of __new__ runs Python code): add() and set_model()
    // refuse to change the plan meanwhile.
    bool in_set_model = false;
    // Every attribute is an exact str, so storing a value runs no Python code of the attribute's
    // and a row's snapshot can be made once its values are all stored.
    bool attrs_exact_str = true;
    // No two columns share an attribute: each value stored stays in the instance dict.
    bool attrs_unique = true;
    // Every key is an exact str, so a row dict whose keys are the same texts can be read in order.
    bool keys_exact_str = true;
    // Every column stores the value it reads: filling a row runs no code of the plan's own.
    bool all_stored_as_read = true;
    PlanStats stats;

    template <class F> void for_each_ref(F &&visit) const {
        for (const ColumnEntry &e : columns) {
            visit(e.key);
            visit(e.attr);
        }
        VELMORA_VISIT_REFS(VELMORA_ROW_BINDING_REFS)
    }

    RowPlan() = default;
    RowPlan(const RowPlan &) = delete;
    RowPlan &operator=(const RowPlan &) = delete;
    ~RowPlan();

    // Drops the columns and the binding: the plan is empty and unbound before the first
    // reference goes.
    void release_all();
};

// The ColumnFlags group is registered just before: the RowPlan class and its methods.
void init_row_plan(nanobind::module_ &m);

} // namespace velmora
