// The module's front door. Registration order is part of the module's contract: this function
// shows all of it, each group and class in the order the module exposes them.

#include "bind/constant_group.h"
#include "bind/decline.h"
#include "bind/finding.h"
#include "convert/convert.h"
#include "field_plan/field_plan.h"
#include "module/diagnostics.h"
#include "module/functions.h"
#include "row_plan/row_plan.h"

namespace nb = nanobind;

NB_MODULE(_dataengine, m) {
    using namespace velmora;
    m.doc() = "Velmora native data engine: batch hydration and validation plans.";
    if (!ensure_type_cache()) throw nb::python_error();

    init_functions(m); // noop, uuid_from_string, convert
    add_constant_group(m, Group::TYPE_CODE);
    add_constant_group(m, Group::CONTAINER_KIND);
    add_constant_group(m, Group::FIELD_FLAGS);
    init_field_plan(m);
    add_constant_group(m, Group::COLUMN_FLAGS);
    init_row_plan(m);
    add_constant_group(m, Group::DECLINE_REASON);
    init_decline(m);     // the Decline class that explain() returns
    init_finding(m);     // the Finding class that check() returns
    init_value_types(m); // TypeCodeValue, ContainerKindValue
    init_diagnostics(m); // private, for the tests: after the surface
    m.attr("__version__") = VELMORA_VERSION;
}
