#pragma once

// Module-private functions for the tests: which native fast paths this build runs, how often the
// ones that leave no other trace have answered, and C++ allocation failure on demand. Registered
// after the module's surface.

#include <nanobind/nanobind.h>

namespace velmora {

void init_diagnostics(nanobind::module_ &m);

} // namespace velmora
