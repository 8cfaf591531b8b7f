#pragma once

#include <nanobind/nanobind.h>

namespace velmora {

// The module-level functions noop, uuid_from_string and convert, in that order.
void init_functions(nanobind::module_ &m);

// TypeCodeValue and ContainerKindValue: the stub's NewTypes of int for type codes and container
// kinds, present at run time as identity callables.
void init_value_types(nanobind::module_ &m);

} // namespace velmora
