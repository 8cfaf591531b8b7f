#pragma once

// A cheap bound on the C stack for the engine's recursive walks. The interpreter's recursion
// budget counts levels, not bytes: a thread started with a small stack (threading.stack_size())
// runs out of bytes long before it runs out of levels, and the process dies. Each walk asks
// stack_room() once per level and declines past the bound, so that the framework's Python code,
// whose calls take no C stack, answers instead.

#include <cstddef>
#include <cstdint>

namespace velmora {

// What a decline for want of stack says beside its reason.
inline constexpr const char *kStackDetail = "the thread's stack is nearly used up";

// Notes kStackDetail in the explanation under way, if any; kept out of the walks' hot code.
[[gnu::cold, gnu::noinline]] void note_stack_detail();

// What the deepest step below one level may still need: the calls into the interpreter that a
// rule makes (a parser, a constructor, a bound compared by Python code that calls back into C)
// and the engine's own non-recursive work. The widest levels measured needed 2.5 KiB (7 KiB
// under the address sanitizer, whose frames are larger); the margins leave about three times
// that.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackMargin = 24 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackMargin = 24 * 1024;
#else
inline constexpr size_t kStackMargin = 8 * 1024;
#endif
#else
inline constexpr size_t kStackMargin = 8 * 1024;
#endif

namespace stack_detail {
// The running thread's bound: the lowest address a level may start from (its stack's low end
// plus the margin) and the bytes from there up to the stack's high end. Both are 0 until the
// thread's bounds are looked up, which then happens once; where they cannot be found, or the
// stack pointer is on a stack of someone else's making (a coroutine library's), every level
// passes, as it did before the bound existed. One record, so that a level finds it with one
// thread-local address.
struct Bound {
    uintptr_t floor = 0;
    uintptr_t span = 0;
};
inline thread_local Bound bound;

// The answer where the quick test failed: bounds not yet looked up, or past them, or not on
// this thread's own stack.
bool stack_room_slow(uintptr_t sp);
} // namespace stack_detail

// False when the running thread's stack is too nearly used up for another level.
[[gnu::always_inline]] inline bool stack_room() {
    // The stack pointer itself: a local's address may be on a sanitizer's heap, and asking for
    // the frame's address would keep a register for it across the whole walk.
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__("movq %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    // One compare: an address below the floor wraps round to a large difference.
    const stack_detail::Bound &b = stack_detail::bound;
    if (__builtin_expect(sp - b.floor < b.span, 1)) return true;
    return stack_detail::stack_room_slow(sp);
}

} // namespace velmora
