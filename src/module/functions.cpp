/*
 * Registers three stateless functions; the two that convert pass their outcome through
 * to_python(), so a decline reaches Python as None and an error as the pending exception.
 */
#include "module/functions.h"

#include "bind/to_python.h"
#include "common/codes.h"
#include "convert/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

void init_functions(nb::module_ &m) {
    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");

    m.def(
        "uuid_from_string", [](nb::handle s) { return to_python(uuid_fast_path(s.ptr())); }, "s"_a,
        "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.");

    m.def(
        "convert",
        [](int32_t code, nb::handle raw) {
            // `raw` may be None here because of its .none() annotation.
            return to_python(convert_value(low8(code), raw.ptr()));
        },
        "code"_a, "raw"_a.none(), "Convert one value by TypeCode. Parity-test entry point.");
}

} // namespace velmora
