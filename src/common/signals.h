#pragma once

#include "common/outcome.h"

#include <Python.h>

#include <csignal>
#include <cstdint>

namespace velmora {

// Signal handlers (the one that raises KeyboardInterrupt on Ctrl-C among them) run only when
// native code asks for them, so every loop whose length the input sets (rows, container items,
// a document's members, a plan's fields) looks for Ctrl-C once every few thousand steps. The
// countdown is shared by every loop of every plan (all run under the interpreter lock), so a list
// of short lists is polled as often as one long list.
constexpr int32_t kSignalPollSteps = 4096;
inline int32_t signal_poll_budget = kSignalPollSteps;

// A Ctrl-C that a poll finds is answered once the call has let go of what it built: the poll
// leaves a private stop request pending in its place, which every path carries out as it carries
// any stop request, and the call's entry then runs the handlers (settle_interrupt). Run where the
// poll found it, PyErr_CheckSignals() would first run the collection that the batch's
// allocations scheduled, over everything the batch had built (half a second after a few million
// instances), before the handler. Only Ctrl-C is looked for, for the same reason: between polls
// the batch leaves collections to the interpreter, once it returns.
//
// False, with the stop request set: always, once Ctrl-C has arrived. If the request cannot be
// made (memory), the MemoryError is set instead and the signal is tripped again for the
// interpreter to handle at its next look.
bool defer_interrupt();

[[gnu::noinline, gnu::cold]] inline bool check_signals_now() {
    signal_poll_budget = kSignalPollSteps;
    if (!PyOS_InterruptOccurred()) return true;
    return defer_interrupt();
}

// False, with a stop request set, when Ctrl-C arrived. That says nothing about the input, so
// callers make it reach the caller whatever its type, never a fallback. No Python code runs here.
inline bool poll_signals() {
    if (__builtin_expect(--signal_poll_budget > 0, 1)) return true;
    return check_signals_now();
}

// Charges `steps` to the countdown at once, for a step that does as much work as many (a row of
// many columns).
inline bool poll_signals(int32_t steps) {
    signal_poll_budget -= steps - 1;
    return poll_signals();
}

// At a call's entry, once its work is released: a deferred Ctrl-C becomes the handlers' run.
// What a handler raises is the call's error; a handler that returns lets the call decline,
// since its batch is gone and the input may have changed under it (INTERRUPTED). Any other
// outcome passes unchanged.
Coerced settle_interrupt(Coerced c);

} // namespace velmora
