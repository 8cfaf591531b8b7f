#pragma once

#include "common/outcome.h"
#include "common/stats.h"
#include "convert/convert.h"

#include <cstdint>
#include <vector>

namespace velmora {

struct ColumnEntry {
    Ref key;  // looked up in each row dict
    Ref attr; // stored under in __dict__ and _original_values; the placeholder's field_name
    HydrateFn hydrate = nullptr; // the code's hydration rule, chosen when the column is added
    // Reading, converting and storing this column runs no Python code: an exact str key and
    // attribute, no placeholder, and a rule that runs none.
    bool runs_no_python = false;
    // The value read from the row is the value stored (a trusted type, no placeholder).
    bool stored_as_read = false;
    uint8_t code = 255;
    uint8_t flags = 0;
};

// Every Python reference of a plan's model binding, listed once.
#define VELMORA_ROW_BINDING_REFS(X) X(model_cls) X(model_new) X(related_not_loaded) X(model_name)

struct RowPlan {
    std::vector<ColumnEntry> columns;
#define VELMORA_DECLARE_REF(member) Ref member;
    VELMORA_ROW_BINDING_REFS(VELMORA_DECLARE_REF)
#undef VELMORA_DECLARE_REF
    // model_new is object.__new__ itself (so execute may call object's allocator directly).
    bool new_is_object_new = false;
    // Number of execute() calls of this plan under way (re-entrant ones included);
    // add() and set_model() refuse to change the plan while it is non-zero.
    uint32_t running = 0;
    // Columns that may run Python code; a row of a plan without any runs none of its own.
    size_t impure_columns = 0;
    PlanStats stats;

    template <class F> void for_each_ref(F &&f) const {
        for (const ColumnEntry &e : columns) {
            f(e.key);
            f(e.attr);
        }
#define VELMORA_VISIT_REF(member) f(member);
        VELMORA_ROW_BINDING_REFS(VELMORA_VISIT_REF)
#undef VELMORA_VISIT_REF
    }

    RowPlan() = default;
    RowPlan(const RowPlan &) = delete;
    RowPlan &operator=(const RowPlan &) = delete;
    ~RowPlan();

    // Drops the columns and the binding: the plan is empty and unbound before the first
    // reference goes.
    void release_all();
};

// OK with the list of instances, DECLINE (no exception set) or ERROR (exception set).
Coerced hydrate_rows(RowPlan &plan, PyObject *rows);

} // namespace velmora
