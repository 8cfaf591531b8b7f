#pragma once

#include "common/codes.h"

#include <nanobind/nanobind.h>

namespace velmora {

// A constant group: a plain submodule of int attributes, also entered in sys.modules under
// "<module>.<name>".
void add_constant_group(nanobind::module_ &m, Group group);

} // namespace velmora
