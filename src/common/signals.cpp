#include "common/signals.h"

namespace velmora {

namespace {

// The private stop request: a BaseException, so that no step takes it for a fact about the input.
// Made at the first Ctrl-C and kept for the process, as the type cache is.
PyObject *made_type = nullptr;

PyObject *interrupt_type() {
    if (!made_type)
        made_type = PyErr_NewException("velmora._dataengine.InterruptPending", PyExc_BaseException,
                                       nullptr);
    return made_type;
}

} // namespace

bool defer_interrupt() {
    if (PyObject *type = interrupt_type()) {
        PyErr_SetNone(type);
        if (PyErr_ExceptionMatches(type)) return false;
    }
    // Not made: whatever failed is the call's error, and the interpreter answers the Ctrl-C.
    PyErr_SetInterruptEx(SIGINT);
    return false;
}

Coerced settle_interrupt(Coerced c) {
    if (c.result != CoerceResult::ERROR) return c;
    // Not made yet: no Ctrl-C was ever deferred.
    if (!made_type || !PyErr_ExceptionMatches(made_type)) return c;
    PyErr_Clear();
    // Tripped again, so that the interpreter's own check runs the handler, and any other pending
    // one, exactly as it would have.
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() < 0) return Coerced::raised();
    return Coerced::declined(decline_reason::INTERRUPTED);
}

} // namespace velmora
