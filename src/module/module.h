#pragma once

#include "common/codes.h"
#include "common/outcome.h"

#include <nanobind/nanobind.h>

namespace velmora {

// The one place where the three-way outcome becomes a Python result:
// OK returns the object, DECLINE returns None, ERROR re-raises the pending exception.
nanobind::object to_python(Coerced c);

// A constant group: a plain submodule of int attributes, also entered in sys.modules under
// "<module>.<name>".
void add_constant_group(nanobind::module_ &m, Group group);

// __doc__, the type cache, noop, uuid_from_string, convert, and the groups
// TypeCode, ContainerKind and FieldFlags.
void init_module_surface(nanobind::module_ &m);

// The FieldPlan class and its methods.
void init_field_plan(nanobind::module_ &m);

// The ColumnFlags group, then the RowPlan class and its methods.
void init_row_plan(nanobind::module_ &m);

// The DeclineReason group and the Decline class that explain() returns.
void init_explain(nanobind::module_ &m);

} // namespace velmora
