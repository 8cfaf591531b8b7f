#pragma once

// How a value, a type, a name or an exception is shown in a message for humans (explain()'s
// Decline, check()'s Finding). Every message of the engine is written with these, so they all
// read the same and follow one rule when the Python code they run fails:
//   - an ordinary exception (an Exception other than MemoryError) raised by the object's own code
//     (its __repr__, its __str__) is dropped, and the object is shown by its type instead;
//   - a stop request (KeyboardInterrupt, SystemExit, any BaseException that is not an Exception)
//     or a MemoryError stays pending, and the answer is "no text" (nullopt): the message cannot
//     be made honestly, and the caller makes that exception reach its own caller. A Ctrl-C is
//     never lost in a message, and a failed allocation never turns into a finding or a "?".
// Text is built in std::string, whose allocation failure throws std::bad_alloc (the binding
// turns it into MemoryError); no function here holds a Python reference it would then leak.

#include "common/ref.h"

#include <cstddef>
#include <optional>
#include <string>

namespace velmora {

// A repr longer than this is cut (on a code point) and ends with "...".
constexpr Py_ssize_t kShownChars = 60;

using Text = std::optional<std::string>;

// What must reach the caller even from a message: a stop request, or a MemoryError.
bool is_fatal(PyObject *exception_type);
// The pending exception, if any, is dropped (true), unless it is fatal: then it stays pending
// (false).
bool clear_unless_fatal();

// The type's name: "str", "decimal.Decimal". Runs no Python code.
std::string type_name(PyObject *o);
// The type's name with its article: "a str", "an int", "an object".
std::string a_type(PyObject *o);
// repr(o), cut to kShownChars; "<TypeName>" when the repr raises or is not a str.
Text repr_text(PyObject *o);
// str(o) in full, as a name is shown ("author.born"); the repr's text when str() raises.
Text name_text(PyObject *o);
// Values whose repr is what a reader wants to see (exact str, bytes, int, float, bool, None);
// their reprs run no Python code.
bool shown_by_repr(PyObject *o);
// A value: those shown_by_repr() by repr, any other by its type ("a list"), whose repr could be
// anything.
Text value_text(PyObject *o);
// An exception object as "TypeName: message", or "TypeName" when it has no message or its
// str() raises.
Text exception_text(PyObject *exc);
// A str's text as UTF-8, lone surrogates escaped. nullopt with MemoryError pending.
Text utf8_text(PyObject *str);

// The pending exception as "TypeName: message", dropped. A fatal one stays pending and the answer
// is nullopt; with nothing pending the answer is "".
Text take_exception();

} // namespace velmora
