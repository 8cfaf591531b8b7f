#pragma once

// What both plans' execute(), explain(), stats() and reset_stats() share.

#include "common/explain.h"
#include "common/stats.h"
#include "module/module.h"

namespace velmora {

enum class PlanKind { ROWS, FIELDS };

// execute(): the outcome as Python sees it, counted once the call has ended. No record is
// installed, so a plan run by a callback of an explanation leaves that explanation alone.
template <class Run> nanobind::object run_counted(PlanStats &stats, Run &&run) {
    Coerced c = [&] {
        RecordScope none(nullptr);
        return run();
    }();
    stats.count(c.result, c.reason);
    return to_python(std::move(c));
}

// The Python description of a decline (a Decline object).
nanobind::object describe_decline(PlanKind kind, const DeclineRecord &record);

// explain(): None when execute() would have returned its result, the first decline described,
// or the exception execute() would have raised.
template <class Run> nanobind::object run_explained(PlanKind kind, Run &&run) {
    DeclineRecord record;
    Coerced c = [&] {
        RecordScope scope(&record);
        return run();
    }();
    switch (c.result) {
    case CoerceResult::OK: return nanobind::none();
    case CoerceResult::ERROR: throw nanobind::python_error();
    case CoerceResult::DECLINE: break;
    }
    record.reason = c.reason;
    return describe_decline(kind, record);
}

nanobind::dict stats_dict(const PlanStats &stats);

} // namespace velmora
