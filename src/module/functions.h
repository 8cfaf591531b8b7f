#pragma once

#include <nanobind/nanobind.h>

namespace velmora {

// The module-level functions noop, uuid_from_string and convert, in that order.
void init_functions(nanobind::module_ &m);

} // namespace velmora
