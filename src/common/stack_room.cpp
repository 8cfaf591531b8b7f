#include "common/stack_room.h"

#include "common/decline_record.h"

#include <pthread.h>

namespace velmora {

void note_stack_detail() {
    if (explaining()) note_detail(kStackDetail);
}

} // namespace velmora

namespace velmora::stack_detail {

namespace {

// The running thread's usable stack, [low, high); false where the platform does not say.
bool thread_stack(uintptr_t &low, uintptr_t &high) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *addr = nullptr;
    size_t size = 0;
    const bool found = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size;
    pthread_attr_destroy(&attr);
    if (!found) return false;
    low = reinterpret_cast<uintptr_t>(addr);
    high = low + size;
    return true;
}

// The bounds of a thread whose stack could not be found: nothing is ever past them.
void no_bound() {
    bound.floor = 0;
    bound.span = UINTPTR_MAX;
}

} // namespace

bool stack_room_slow(uintptr_t sp) {
    uintptr_t &floor = bound.floor;
    uintptr_t &span = bound.span;
    if (span == 0) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        if (!thread_stack(low, high) || sp < low || sp >= high) {
            // Not found, or not the stack we run on.
            no_bound();
            return true;
        }
        if (high - low <= kStackMargin) {
            // Too small to leave the margin: no level fits.
            floor = high;
            span = 1;
        } else {
            floor = low + kStackMargin;
            span = high - floor;
        }
        if (sp - floor < span) return true;
    }
    // Below the floor yet on this thread's stack: no room. Off it altogether (a stack switched
    // to by a coroutine library), the bound says nothing.
    return !(sp <= floor && sp + kStackMargin >= floor);
}

} // namespace velmora::stack_detail
