#pragma once

#include "common/outcome.h"

#include <cstdint>

namespace velmora {

// Calls of a plan from Python, by outcome. Plain integers: every call holds the interpreter
// lock while it counts, and a call counts once, when it ends, so a callback that re-enters the
// plan only adds its own call.
struct PlanStats {
    uint64_t calls = 0;
    uint64_t handled = 0;
    uint64_t raised = 0;
    uint64_t declined[decline_reason::COUNT] = {};

    void count(CoerceResult result, Reason reason) {
        ++calls;
        switch (result) {
        case CoerceResult::OK:
            ++handled;
            break;
        case CoerceResult::ERROR:
            ++raised;
            break;
        case CoerceResult::DECLINE:
            ++declined[reason < decline_reason::COUNT ? reason : 0];
            break;
        }
    }
    void reset() { *this = PlanStats(); }
};

} // namespace velmora
