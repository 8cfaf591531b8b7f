#pragma once

#include <nanobind/nanobind.h>

namespace velmora {

// nanobind keeps one Python class per C++ type for the whole process. When the module starts a
// second time (removed from sys.modules and imported again), nb::class_ warns that the type is
// already registered and hands back the first start-up's class without entering it in the new
// module; defining the methods again would append a second overload to every method of that
// class, which the first module still exposes. So the class is entered in the new module as it
// is, under its name, and its methods are left alone.
template <class T> bool registered_before() { return nanobind::type<T>().is_valid(); }

inline void enter_registered_class(nanobind::module_ &m, const char *name, nanobind::handle cls) {
    if (PyModule_AddObjectRef(m.ptr(), name, cls.ptr()) < 0) throw nanobind::python_error();
}

} // namespace velmora
