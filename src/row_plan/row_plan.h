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
    // Reading, converting and storing this column runs no Python code: an exact str key and
    // attribute, no placeholder, and a rule that runs none.
    bool runs_no_python = false;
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
    // Columns that may run Python code; a row of a plan without any runs none of its own.
    size_t impure_columns = 0;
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
