#pragma once

// Every read of the interpreter's internals goes through this header: fields of structures that
// the stable API does not promise, and private functions. Each fast path that needs them is
// compiled in only for the interpreter versions its reads were checked against; elsewhere (or
// with VELMORA_PLAIN_PATHS defined) the original call is all that is built, so a build for a
// later version compiles and gives the same results, only slower.

#include <Python.h>

#include <cstdint>

namespace velmora::compat {

// The instrumentation version that the interpreter's monitoring state has reached. Code that is
// executing carries it: a function is brought up to date before its first instruction runs, and
// every code on any thread's stack is updated when a tool's events change. So the code of the
// innermost Python frame tells it; false when no Python frame is running.
inline bool instrumentation_version(uint64_t &version) {
    PyFrameObject *frame = PyEval_GetFrame(); // borrowed
    if (!frame) return false;
    PyCodeObject *code = PyFrame_GetCode(frame);
    version = code->_co_instrumentation_version;
    Py_DECREF(code);
    return true;
}

// Whether a sys.monitoring tool (sys.settrace and sys.setprofile included, which are tools too)
// may be told of events in `code`: its instrumentation is not of `version` (events changed since
// the code last ran, so what it records is stale), or some tool has an event set on it, globally
// or for this code alone. The events not listed per code (raises, unwinds) fire only on the
// paths where the original call raises.
inline bool may_be_monitored(PyObject *code, uint64_t version) {
    const auto *c = reinterpret_cast<const PyCodeObject *>(code);
    if (c->_co_instrumentation_version != version) return true;
    const _PyCoMonitoringData *data = c->_co_monitoring;
    if (!data) return false;
    for (int e = 0; e < _PY_MONITORING_LOCAL_EVENTS; ++e)
        if (data->active_monitors.tools[e]) return true;
    return false;
}

} // namespace velmora::compat
