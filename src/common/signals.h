#pragma once

#include <Python.h>

#include <cstdint>

namespace velmora {

// Signal handlers (the one that raises KeyboardInterrupt on Ctrl-C among them) run only when
// native code asks for them, so a long batch asks once every few thousand steps: a step is a row
// or a container item. The countdown is shared by every loop of every plan (all run under the
// interpreter lock), so a list of short lists is polled as often as one long list. Asking more
// often would cost more than the check: the interpreter also runs the garbage collections it has
// scheduled there, which a batch otherwise leaves for when it returns.
constexpr int32_t kSignalPollSteps = 4096;
inline int32_t signal_poll_budget = kSignalPollSteps;

// Out of line and cold, so that the loops keep only the countdown.
[[gnu::noinline, gnu::cold]] inline bool check_signals_now() {
    signal_poll_budget = kSignalPollSteps;
    return PyErr_CheckSignals() == 0;
}

// False, with the handler's exception set, when a signal handler raised. That exception says
// nothing about the input, so callers make it reach the caller whatever its type, never a
// fallback. Python code may run here: the handlers, and a garbage collection the interpreter had
// scheduled (finalisers included), so a call site treats this as any other callback.
inline bool poll_signals() {
    if (__builtin_expect(--signal_poll_budget > 0, 1)) return true;
    return check_signals_now();
}

} // namespace velmora
