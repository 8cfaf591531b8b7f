#pragma once

// C++ allocation failure on demand, for the tests: the module's operator new counts its calls and
// fails those it is told to, as CPython's _testcapi.set_nomemory() does for the interpreter's
// allocators. Disarmed, it costs one predictable branch per allocation.

#include <cstdint>

namespace velmora {

// From now on, count operator new calls from 0 and make calls start to stop - 1 throw
// std::bad_alloc (every call from start on when stop is 0).
void fail_new_calls(int64_t start, int64_t stop);
// Stops failing, and returns how many calls were counted since fail_new_calls().
int64_t stop_failing_new();

} // namespace velmora
