/*
 * Copies one table of named integers into a new Python submodule, one attribute for each row, with
 * no values of its own.
 */
#include "bind/constant_group.h"

namespace nb = nanobind;

namespace velmora {

void add_constant_group(nb::module_ &m, Group group) {
    const ConstantGroup &g = constant_group(group);
    nb::module_ sub = m.def_submodule(g.name, g.doc);
    for (size_t i = 0; i < g.count; ++i)
        sub.attr(g.constants[i].name) = g.constants[i].value;
}

} // namespace velmora
