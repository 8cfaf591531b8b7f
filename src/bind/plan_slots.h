#pragma once

// The garbage-collector slots both plan classes share. A plan lists its references through
// for_each_ref() and drops them through release_all(); nothing else here knows its members.

#include "common/ref.h"

#include <nanobind/nanobind.h>

namespace velmora {

// A model class commonly keeps its own plan, and a schema may nest itself: the collector must
// see every reference a plan holds to break such cycles.
template <class Plan> int plan_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nanobind::inst_ready(self)) return 0;
    int status = 0;
    nanobind::inst_ptr<Plan>(self)->for_each_ref([&](const Ref &r) {
        if (!status && r) status = visit(r.get(), arg);
    });
    return status;
}

template <class Plan> int plan_clear(PyObject *self) {
    if (nanobind::inst_ready(self)) nanobind::inst_ptr<Plan>(self)->release_all();
    return 0;
}

template <class Plan>
PyType_Slot plan_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(plan_traverse<Plan>)},
                            {Py_tp_clear, reinterpret_cast<void *>(plan_clear<Plan>)},
                            {0, nullptr}};

} // namespace velmora
