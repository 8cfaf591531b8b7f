#include "module/functions.h"

#include "bind/to_python.h"
#include "common/codes.h"
#include "common/signals.h"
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
            // A Ctrl-C that the reader of a long JSON text deferred is answered here. convert
            // always answers, so a handler that returns lets the conversion run again.
            for (;;) {
                Coerced c = settle_interrupt(convert_value(low8(code), raw.ptr()));
                if (c.result != CoerceResult::DECLINE || c.reason != decline_reason::INTERRUPTED)
                    return to_python(std::move(c));
            }
        },
        "code"_a, "raw"_a.none(), "Convert one value by TypeCode. Parity-test entry point.");
}

void init_value_types(nb::module_ &m) {
    // An annotation evaluated at run time (de.TypeCodeValue, without postponed annotations)
    // needs the name to exist. typing.NewType would bring the import of typing into every
    // start-up; at run time a NewType is only this: a callable that returns its argument.
    auto same = [](nb::handle x) { return nb::borrow(x); };
    m.def("TypeCodeValue", same, "x"_a.none(),
          "The type of TypeCode's constants, for type checkers (a NewType of int). At run time "
          "it returns x unchanged.");
    m.def("ContainerKindValue", same, "x"_a.none(),
          "The type of ContainerKind's constants, for type checkers (a NewType of int). At run "
          "time it returns x unchanged.");
}

} // namespace velmora
