#pragma once

#include <Python.h>

#include <csignal>
#include <cstdint>

namespace velmora {

// Signal handlers (the one that raises KeyboardInterrupt on Ctrl-C among them) run only when
// native code asks for them, so a long batch looks for Ctrl-C once every few thousand steps: a
// step is a row or a container item. The countdown is shared by every loop of every plan (all run
// under the interpreter lock), so a list of short lists is polled as often as one long list.
constexpr int32_t kSignalPollSteps = 4096;
inline int32_t signal_poll_budget = kSignalPollSteps;

// Out of line and cold, so that the loops keep only the countdown. Only Ctrl-C is looked for:
// PyErr_CheckSignals() itself would also run every garbage collection the batch's allocations
// scheduled, in the middle of the batch (about a tenth more instructions per row, measured),
// where a batch otherwise leaves them to the interpreter once it returns. A SIGINT that did
// arrive is tripped again, so that PyErr_CheckSignals() then runs its handler (and any other
// pending one) exactly as the interpreter would.
[[gnu::noinline, gnu::cold]] inline bool check_signals_now() {
    signal_poll_budget = kSignalPollSteps;
    if (!PyOS_InterruptOccurred()) return true;
    PyErr_SetInterruptEx(SIGINT);
    return PyErr_CheckSignals() == 0;
}

// False, with the handler's exception set, when a signal handler raised. That exception says
// nothing about the input, so callers make it reach the caller whatever its type, never a
// fallback. Python code may run here once Ctrl-C arrived: the handlers, and a garbage collection
// the interpreter had scheduled (finalisers included), so a call site treats this as any other
// callback.
inline bool poll_signals() {
    if (__builtin_expect(--signal_poll_budget > 0, 1)) return true;
    return check_signals_now();
}

} // namespace velmora
