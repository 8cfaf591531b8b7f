#pragma once

// The three outcomes of every step that may leave the work to the framework's own path:
//   OK       a value (for a check: the value passed);
//   DECLINE  not handled here, with a reason and NO exception pending;
//   ERROR    an exception is pending and reaches the caller.
// Constructors are named for what they guarantee; debug builds assert it.

#include "common/codes.h"
#include "common/decline_record.h"
#include "common/ref.h"

#include <cassert>
#include <cstdint>

namespace velmora {

enum class [[nodiscard]] CoerceResult : uint8_t { OK = 0, DECLINE = 1, ERROR = 2 };

// An exception that is not an Exception (KeyboardInterrupt, SystemExit, ...) asks the program to
// stop: swallowing it would lose a Ctrl-C, or report as done work that was interrupted.
inline bool is_stop_request(PyObject *type) {
    return type && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

// For a step that retries another way after a failure that is not a decline: clears what is
// pending and returns true, or keeps a stop request pending and returns false.
inline bool clear_unless_stop() {
    PyObject *type = PyErr_Occurred();
    if (is_stop_request(type)) return false;
    if (type) PyErr_Clear();
    return true;
}

struct Coerced;

// The outcome of a step that yields no value of its own.
struct [[nodiscard]] Status {
    CoerceResult result;
    Reason reason;

    static Status passed() { return {CoerceResult::OK, decline_reason::NONE}; }
    static Status declined(Reason r) {
        assert(!PyErr_Occurred() && "a decline must leave no exception pending");
        assert(r != decline_reason::NONE && "a decline says why");
        return {CoerceResult::DECLINE, r};
    }
    static Status raised() {
        assert(PyErr_Occurred() && "an error must leave its exception pending");
        return {CoerceResult::ERROR, decline_reason::NONE};
    }
    // Whatever is pending belongs to the input, which the framework's path will meet again: it is
    // cleared and the step declines. A stop request is kept and raised instead.
    static Status declined_clearing(Reason r) {
        PyObject *type = PyErr_Occurred();
        if (is_stop_request(type)) return raised();
        if (type) {
            if (explaining() && !note_cleared_exception()) return raised();
            PyErr_Clear();
        }
        return declined(r);
    }
    bool ok() const { return result == CoerceResult::OK; }
    // A failed status is as well the failure of a step that yields a value.
    inline operator Coerced() const;
};

// The outcome of a step that yields a value.
struct [[nodiscard]] Coerced {
    CoerceResult result;
    Reason reason;
    Ref value; // set only when result is OK

    static Coerced ok(Ref v) {
        assert(v);
        return {CoerceResult::OK, decline_reason::NONE, std::move(v)};
    }
    static Coerced declined(Reason r) { return Status::declined(r); }
    static Coerced raised() { return Status::raised(); }
    static Coerced declined_clearing(Reason r) { return Status::declined_clearing(r); }
    // A call whose failure reaches the caller.
    static Coerced of_call(PyObject *result) { return result ? ok(Ref::steal(result)) : raised(); }
    // A call whose failure belongs to the input: not handled, for reason `r`.
    static Coerced of_call_or_decline(PyObject *result, Reason r) {
        return result ? ok(Ref::steal(result)) : declined_clearing(r);
    }

    bool is_ok() const { return result == CoerceResult::OK; }
    Status status() const { return {result, reason}; }
};

inline Status::operator Coerced() const {
    assert(!ok() && "a passing status has no value to give");
    return {result, reason, Ref()};
}

// A rule that hands back the value it was given (a new reference to it).
inline Coerced same(PyObject *o) { return Coerced::ok(Ref::borrow(o)); }

// A native parser's answer. A parser vouches only for the forms it knows; for anything else it
// answers "not mine" and its caller makes the original call, which answers, raises or declines
// as it always did: not mine is never a decline of its own.
struct [[nodiscard]] Parsed {
    enum class Kind : uint8_t {
        VALUE,    // the very value the original call would return
        NOT_MINE, // not a form the parser vouches for; nothing is pending
        ERROR,    // an exception is pending
    };
    Kind kind;
    Ref value; // set only for VALUE

    static Parsed of(Ref v) {
        assert(v);
        return {Kind::VALUE, std::move(v)};
    }
    // A call that builds the value: its failure is the parser's error.
    static Parsed of_call(PyObject *result) { return result ? of(Ref::steal(result)) : raised(); }
    static Parsed not_mine() {
        assert(!PyErr_Occurred() && "not mine leaves no exception pending");
        return {Kind::NOT_MINE, Ref()};
    }
    // A failure that the original call will meet again, or not: dropped, unless it is a stop
    // request, which is raised.
    static Parsed not_mine_clearing() { return clear_unless_stop() ? not_mine() : raised(); }
    static Parsed raised() {
        assert(PyErr_Occurred() && "an error must leave its exception pending");
        return {Kind::ERROR, Ref()};
    }
};

} // namespace velmora
