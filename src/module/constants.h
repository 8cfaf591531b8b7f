#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace velmora {

struct Constant {
    const char *name;
    long value;
};

// A constant group is a plain submodule, also entered in sys.modules under "<module>.<name>".
void add_constant_group(nanobind::module_ &m, const char *name, const char *doc,
                        std::initializer_list<Constant> constants);

} // namespace velmora
