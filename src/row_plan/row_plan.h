#pragma once

#include "common/ref.h"

#include <cstdint>
#include <vector>

namespace velmora {

namespace column_flags {
constexpr uint8_t FK_WRAP = 1, NULLABLE = 2;
}

struct ColumnEntry {
    Ref key;  // looked up in each row dict
    Ref attr; // stored under in __dict__ and _original_values; the placeholder's field_name
    uint8_t code = 255;
    uint8_t flags = 0;
};

struct RowPlan {
    std::vector<ColumnEntry> columns;
    Ref model_cls;
    Ref model_new;
    Ref related_not_loaded;
    Ref model_name;
    Ref original_values_attr;
    Ref field_name_kw;
    Ref owner_model_name_kw;
    // model_new is object.__new__ itself (so execute may call object's allocator directly).
    bool new_is_object_new = false;
    // Number of execute() calls of this plan under way (re-entrant ones included);
    // add() and set_model() refuse to change the plan while it is non-zero.
    uint32_t running = 0;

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
