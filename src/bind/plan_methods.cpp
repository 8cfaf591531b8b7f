/*
 * Builds the dict that stats() returns, with the decline counts nested under their reason names.
 */
#include "bind/plan_methods.h"

#include "common/codes.h"

namespace nb = nanobind;

namespace velmora {

nb::dict stats_dict(const PlanStats &stats) {
    nb::dict declines;
    // Starts at 1 because NONE has no name to use as a key.
    for (Reason r = 1; r < decline_reason::COUNT; ++r)
        if (stats.declined[r]) declines[reason_name(r)] = stats.declined[r];
    nb::dict out;
    out["calls"] = stats.calls;
    out["handled"] = stats.handled;
    out["declined"] = declines;
    out["raised"] = stats.raised;
    return out;
}

} // namespace velmora
