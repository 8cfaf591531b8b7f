#include "module/module.h"

#include "convert/convert.h"

namespace nb = nanobind;
using namespace nb::literals;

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

void add_constant_group(nb::module_ &m, Group group) {
    const ConstantGroup &g = constant_group(group);
    nb::module_ sub = m.def_submodule(g.name, g.doc);
    for (size_t i = 0; i < g.count; ++i)
        sub.attr(g.constants[i].name) = g.constants[i].value;
}

void init_module_surface(nb::module_ &m) {
    m.doc() = "Velmora native data engine: batch hydration and validation plans.";

    if (!ensure_type_cache()) throw nb::python_error();

    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");

    m.def(
        "uuid_from_string", [](nb::handle s) { return to_python(uuid_fast_path(s.ptr())); }, "s"_a,
        "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.");

    m.def(
        "convert",
        [](int32_t code, nb::handle raw) {
            return to_python(convert_value(static_cast<uint8_t>(code), raw.ptr()));
        },
        "code"_a, "raw"_a.none(), "Convert one value by TypeCode. Parity-test entry point.");

    add_constant_group(m, Group::TYPE_CODE);
    add_constant_group(m, Group::CONTAINER_KIND);
    add_constant_group(m, Group::FIELD_FLAGS);
}

} // namespace velmora

// Registration order is part of the module's contract.
NB_MODULE(_dataengine, m) {
    velmora::init_module_surface(m);
    velmora::init_field_plan(m);
    velmora::init_row_plan(m);
    velmora::init_explain(m);
}
