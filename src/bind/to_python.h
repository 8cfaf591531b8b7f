#pragma once

#include "common/outcome.h"

#include <nanobind/nanobind.h>

namespace velmora {

// The one place where the three-way outcome becomes a Python result:
// OK returns the object, DECLINE returns None, ERROR re-raises the pending exception.
nanobind::object to_python(Coerced c);

} // namespace velmora
