/*
 * Hands a finished outcome to Python, passing on ownership of the value or throwing the pending
 * error.
 */
#include "bind/to_python.h"

namespace nb = nanobind;

namespace velmora {

nb::object to_python(Coerced c) {
    switch (c.result) {
    case CoerceResult::OK:
        return nb::steal(c.value.release());
    case CoerceResult::DECLINE:
        return nb::none();
    case CoerceResult::ERROR:
        break;
    }
    throw nb::python_error();
}

} // namespace velmora
