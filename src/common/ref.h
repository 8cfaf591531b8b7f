#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace velmora {

// Owns one strong reference and releases it exactly once, on every path.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *o) {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref &operator=(Ref &&o) noexcept {
        // Release after the swap so a finaliser never sees this holder half-updated.
        Ref old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

// Three-way outcome shared by every operation that may fall back to Python.
// OK carries a new reference; DECLINE leaves no exception set; ERROR leaves one set.
enum class CoerceResult : uint8_t { OK = 0, DECLINE = 1, ERROR = 2 };

// Clears the pending exception so the framework's own path can take over, and returns true; an
// exception that is not an Exception (KeyboardInterrupt, SystemExit, ...) asks the program to
// stop, so it is kept and false is returned: swallowing it would lose a Ctrl-C, or report as done
// work that was interrupted.
inline bool clear_for_fallback() {
    PyObject *type = PyErr_Occurred();
    if (type && !PyErr_GivenExceptionMatches(type, PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// DECLINE once the pending exception is cleared; ERROR when it must reach the caller.
inline CoerceResult fallback_result() {
    return clear_for_fallback() ? CoerceResult::DECLINE : CoerceResult::ERROR;
}

struct Coerced {
    CoerceResult result;
    Ref value; // set only when result is OK

    static Coerced ok(Ref v) { return {CoerceResult::OK, std::move(v)}; }
    static Coerced ok_same(PyObject *o) { return {CoerceResult::OK, Ref::borrow(o)}; }
    static Coerced decline() { return {CoerceResult::DECLINE, Ref()}; }
    static Coerced error() { return {CoerceResult::ERROR, Ref()}; }
    // A failure the framework's path handles: declined, unless an interrupt must go through.
    static Coerced fallback() { return {fallback_result(), Ref()}; }
    // A call that may have failed: ERROR when it returned null.
    static Coerced from_call(PyObject *o) {
        return o ? ok(Ref::steal(o)) : error();
    }
    // A call whose failure means "not handled": its exception is dropped.
    static Coerced or_decline(PyObject *o) {
        return o ? ok(Ref::steal(o)) : fallback();
    }
    bool is_ok() const { return result == CoerceResult::OK; }
};

} // namespace velmora
