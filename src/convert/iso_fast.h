#pragma once

// Native parsing of the ISO 8601 texts that databases and clients emit, for DATE, DATETIME and
// TIME. Each parser takes a borrowed str and vouches only for exact str texts it knows to give
// exactly what the class's fromisoformat gives:
//   VALUE    a new object equal in value, type and tzinfo to fromisoformat's result;
//   NOT_MINE not one of the accepted forms; nothing is pending and the caller makes the original
//            call, which answers or raises as it always did;
//   ERROR    the interpreter failed (memory); the exception is set.
//
// Accepted forms (ASCII only):
//   date      YYYY-MM-DD
//   datetime  YYYY-MM-DD, or YYYY-MM-DD[T ]HH:MM[:SS[.f{1,6}]] followed by nothing, Z, +HH:MM or
//             -HH:MM
//   time      HH:MM[:SS[.f{1,6}]] followed by nothing, Z, +HH:MM or -HH:MM
// with every field in range (year 1-9999, a day that exists in its month, hour 0-23, minutes and
// seconds 0-59, offset hours 0-23). Everything else (24:00, leap seconds, other field widths,
// week and ordinal dates, the basic format, commas, lower-case separators, more than 6 fraction
// digits, offsets with seconds, leading or trailing space) is declined.

#include "convert/fast_path.h"

namespace velmora {

// Takes the datetime C API once at start-up. Without it, or when the cached classes are not the
// ones it builds, every parser declines. False only with a stop request pending (KeyboardInterrupt
// during the import); any other failure is cleared and leaves the parsers declining.
bool ensure_iso_fast();

Parsed parse_date_fast(PyObject *s);
Parsed parse_datetime_fast(PyObject *s);
Parsed parse_time_fast(PyObject *s);

// The same parsers over the ASCII text of a str that is not made yet (a JSON token's bytes): what
// the str's parser would answer. A null `p` is not ASCII text: not mine.
Parsed parse_date_text(const char *p, Py_ssize_t n);
Parsed parse_datetime_text(const char *p, Py_ssize_t n);
Parsed parse_time_text(const char *p, Py_ssize_t n);

} // namespace velmora
