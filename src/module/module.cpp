#include "module/module.h"

#include "convert/convert.h"
#include "module/constants.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

nb::object to_python(Coerced c) {
    switch (c.result) {
    case CoerceResult::OK: return nb::steal(c.value.release());
    case CoerceResult::DECLINE: return nb::none();
    case CoerceResult::ERROR: break;
    }
    throw nb::python_error();
}

void init_module_surface(nb::module_ &m) {
    nb::object doc =
        nb::steal(PyUnicode_FromString("Velmora native data engine: batch hydration and "
                                       "validation plans."));
    if (!doc || PyObject_SetAttrString(m.ptr(), "__doc__", doc.ptr()) < 0)
        throw nb::python_error();

    if (!ensure_type_cache()) throw nb::python_error();

    m.def("noop", []() {}, "Do nothing. Used to measure the Python<->native call cost.");

    m.def(
        "uuid_from_string", [](nb::handle s) { return to_python(uuid_fast_path(s.ptr())); },
        "s"_a, "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.");

    m.def(
        "convert",
        [](int32_t code, nb::handle raw) {
            PyObject *result = convert_value(static_cast<uint8_t>(code), raw.ptr());
            if (!result) throw nb::python_error();
            return nb::steal(result);
        },
        "code"_a, "raw"_a.none(), "Convert one value by TypeCode. Parity-test entry point.");

    add_constant_group(m, "TypeCode", "Type codes shared by both plans.",
                       {{"PASSTHROUGH", 0},
                        {"STR", 1},
                        {"INT", 2},
                        {"FLOAT", 3},
                        {"BOOL", 4},
                        {"DATE", 5},
                        {"DATETIME", 6},
                        {"TIME", 7},
                        {"DECIMAL", 8},
                        {"UUID", 9},
                        {"JSON", 10},
                        {"BYTES", 11},
                        {"DURATION", 14},
                        {"CHOICE", 15},
                        {"ENUM", 17},
                        {"NESTED", 18},
                        {"UNSUPPORTED", 255}});
    add_constant_group(m, "ContainerKind", "Container shapes for FieldPlan fields.",
                       {{"NONE", 0}, {"LIST", 1}, {"SET", 2}, {"TUPLE", 3}, {"DICT", 4}});
    add_constant_group(m, "FieldFlags", "Per-field flag bits for FieldPlan.",
                       {{"REQUIRED", 1},
                        {"ALLOW_NULL", 2},
                        {"HAS_DEFAULT", 4},
                        {"READ_ONLY", 8},
                        {"TRIM", 16},
                        {"ALLOW_BLANK", 32}});
}

} // namespace velmora

// Registration order is part of the module's contract.
NB_MODULE(_dataengine, m) {
    velmora::init_module_surface(m);
    velmora::init_field_plan(m);
    velmora::init_row_plan(m);
}
