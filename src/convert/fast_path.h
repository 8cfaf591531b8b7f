#pragma once

// What the native parsers of convert/ share, and the one way the rules use them: "the native
// parser first, then the original call". A parser vouches only for the forms it knows; for
// anything else it answers "not mine" and the rule makes the original call, which answers,
// raises or declines as it always did. What a rule does with each outcome is data: a ParserRoute.

#include "common/outcome.h"
#include "convert/convert.h"

#include <cstdint>

namespace velmora {

// module.attr, or empty with an exception set (the type cache's own lookup).
Ref import_attr(const char *module, const char *attr);

// The canonical UUID texts (see uuid_fast_path), for a str or a str subclass, and for UTF-8 text.
Parsed parse_uuid_fast(PyObject *value);
Parsed parse_uuid_text(const char *text, Py_ssize_t size);

// What a rule does when the native parser does not answer, or fails.
enum class OnParserError : uint8_t {
    RAISE, // the parser's exception reaches the caller as it is
    RETRY, // dropped (stop requests excepted); the text goes on as if the parser had passed
};
// What a rule does when the original call fails.
enum class OnCallFailure : uint8_t {
    RAISE,      // its exception reaches the caller
    DECLINE,    // dropped (stop requests excepted): not handled, for the route's reason
    KEEP_INPUT, // the decoder's own error (a ValueError or a RecursionError) is dropped and the
                // text itself is the value; any other failure (memory, a stop request) is not
                // the text's and reaches the caller
};

// The failures the framework's own path keeps a text for: the parser's verdict on the text. A
// MemoryError or an interrupt says nothing about the text, so keeping the text for one would hand
// back as converted a value that never was.
inline bool decoder_rejected_text() {
    PyObject *type = PyErr_Occurred();
    if (!type) return false;
    return PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
           PyErr_GivenExceptionMatches(type, PyExc_RecursionError);
}

struct ParserRoute {
    Parsed (*parse)(PyObject *text);
    PyObject *TypeCache::*original; // null: no original call, the route declines instead
    OnParserError on_parser_error;
    OnCallFailure on_call_failure;
    Reason reason; // of a decline
};

// The parser's value if it has one, else what the route says. Inlined into each rule, where the
// route is a constant and its policies fold away. `called` tells whether the original call was
// made.
[[gnu::always_inline]] inline Coerced parse_or_call(const ParserRoute &route, PyObject *text,
                                                    bool &called) {
    Parsed fast = route.parse(text);
    switch (fast.kind) {
    case Parsed::Kind::VALUE:
        return Coerced::ok(std::move(fast.value));
    case Parsed::Kind::ERROR:
        if (route.on_parser_error == OnParserError::RAISE) return Coerced::raised();
        if (!route.original) return Coerced::declined_clearing(route.reason);
        if (!clear_unless_stop()) return Coerced::raised();
        break;
    case Parsed::Kind::NOT_MINE:
        if (!route.original) return Coerced::declined(route.reason);
        break;
    }
    called = true;
    PyObject *result = PyObject_CallOneArg(type_cache().*route.original, text);
    if (result) return Coerced::ok(Ref::steal(result));
    switch (route.on_call_failure) {
    case OnCallFailure::RAISE:
        break;
    case OnCallFailure::DECLINE:
        return Coerced::declined_clearing(route.reason);
    case OnCallFailure::KEEP_INPUT:
        if (!decoder_rejected_text()) break;
        PyErr_Clear();
        return same(text);
    }
    return Coerced::raised();
}
[[gnu::always_inline]] inline Coerced parse_or_call(const ParserRoute &route, PyObject *text) {
    bool called = false;
    return parse_or_call(route, text, called);
}

} // namespace velmora
