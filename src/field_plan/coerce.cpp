#include "field_plan/field_plan.h"

namespace velmora {} // namespace velmora
