#include "module/alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every operator new of the module (the engine's, the binding library's and the standard
// library's as compiled into the module) comes here. The aligned forms are left to the runtime:
// nothing in the module over-aligns.

namespace velmora {

namespace {

// Armed only while a test runs a call under fault injection. Atomic so that a thread of the
// interpreter allocating without the lock reads a whole value; relaxed, since the tests arm it
// from the one thread that then runs the call.
std::atomic<bool> armed{false};
std::atomic<int64_t> counted{0};
std::atomic<int64_t> fail_from{0};
std::atomic<int64_t> fail_until{0};

bool should_fail() {
    const int64_t n = counted.fetch_add(1, std::memory_order_relaxed);
    const int64_t until = fail_until.load(std::memory_order_relaxed);
    return n >= fail_from.load(std::memory_order_relaxed) && (until == 0 || n < until);
}

// What the standard operator new does: malloc, and the new-handler's chance on failure.
void *allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) return nullptr;
        handler();
    }
}

} // namespace

void fail_new_calls(int64_t start, int64_t stop) {
    armed.store(false, std::memory_order_relaxed);
    counted.store(0, std::memory_order_relaxed);
    fail_from.store(start, std::memory_order_relaxed);
    fail_until.store(stop, std::memory_order_relaxed);
    armed.store(true, std::memory_order_relaxed);
}

int64_t stop_failing_new() {
    armed.store(false, std::memory_order_relaxed);
    return counted.load(std::memory_order_relaxed);
}

} // namespace velmora

namespace {

void *checked_new(std::size_t size) {
    if (__builtin_expect(velmora::armed.load(std::memory_order_relaxed), 0) &&
        velmora::should_fail())
        throw std::bad_alloc();
    if (void *p = velmora::allocate(size)) return p;
    throw std::bad_alloc();
}

void *unchecked_new(std::size_t size) noexcept {
    if (__builtin_expect(velmora::armed.load(std::memory_order_relaxed), 0) &&
        velmora::should_fail())
        return nullptr;
    return velmora::allocate(size);
}

} // namespace

void *operator new(std::size_t size) { return checked_new(size); }
void *operator new[](std::size_t size) { return checked_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return unchecked_new(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return unchecked_new(size);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
