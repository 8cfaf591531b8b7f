#pragma once

// Native route to what json.loads(s) computes for an exact str: the JSON whitespace is skipped,
// the default decoder's C scanner is called directly, trailing whitespace is skipped, and the
// result is taken only when the whole text was consumed.
//   VALUE    the very value json.loads(s) would return (the same scanner built it);
//   NOT_MINE anything else: not an exact str, the scanner raised (the ordinary exception is
//            cleared), data follows the document, a BOM, or json.loads would no longer reach that
//            scanner; the caller then calls json.loads, which answers or raises as it always did;
//   ERROR    the interpreter failed (memory), or a stop request (KeyboardInterrupt, ...) is
//            pending; the exception is set.

#include "convert/fast_path.h"

#include <cstdint>

namespace velmora {

// Finds, once at start-up, the decoder and C scanner that the cached json.loads reaches, and
// starts watching what Python code could change about that route. When the route is not the
// standard library's (a replaced json.loads, the Python scanner, ...) the fast path stays off.
// False only with a stop request pending; any other failure is cleared and leaves it off.
bool ensure_json_fast();

Parsed json_loads_fast(PyObject *s);

// How many texts json_loads_fast has answered in this process.
uint64_t json_route_answers();

} // namespace velmora
