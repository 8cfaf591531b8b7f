#include "field_plan/field_plan.h"

namespace velmora {

// Placeholder until payload validation lands: every payload takes the Python path.
Coerced validate_payload(FieldPlan &, PyObject *) { return Coerced::decline(); }

} // namespace velmora
