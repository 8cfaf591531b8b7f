#pragma once

// The Decline class: a read-only description of why a plan declined, as explain() returns it.

#include "common/decline_record.h"

#include <nanobind/nanobind.h>

namespace velmora {

enum class PlanKind { ROWS, FIELDS };

// The Python description of a decline (a Decline object).
nanobind::object describe_decline(PlanKind kind, const DeclineRecord &record);

// The Decline class (the DeclineReason group is registered just before it).
void init_decline(nanobind::module_ &m);

} // namespace velmora
