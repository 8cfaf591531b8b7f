#pragma once

// What the native parsers of convert/ share. A parser vouches only for the forms it knows; for
// anything else it answers "not mine" (a DECLINE without a reason, never seen outside convert/)
// and its caller makes the original call, which answers, raises or declines as it always did.

#include "common/outcome.h"

namespace velmora {

// module.attr, or empty with an exception set (the type cache's own lookup).
Ref import_attr(const char *module, const char *attr);

inline Coerced not_mine() { return Coerced::declined(decline_reason::NONE); }

// A failure inside the parser that the original call will meet again, or not: dropped, unless it
// is a stop request, which is raised.
inline Coerced not_mine_clearing() { return clear_unless_stop() ? not_mine() : Coerced::raised(); }

// Whether the caller returns a parser's answer as it is: a value, or a stop request. Otherwise
// (not its form, or an ordinary failure, dropped here) the caller makes the original call, which
// meets any real failure again.
inline bool settled(const Coerced &fast) {
    if (fast.result == CoerceResult::OK) return true;
    if (fast.result == CoerceResult::ERROR) return !clear_unless_stop();
    return false;
}

} // namespace velmora
