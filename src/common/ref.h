#pragma once

#include <Python.h>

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

// Identity type tests: subclasses are accepted only where a rule says so, and never here.
inline bool is_exact(PyObject *o, PyTypeObject *type) { return Py_IS_TYPE(o, type); }
inline bool is_exact(PyObject *o, PyObject *type) {
    return Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(type);
}

} // namespace velmora
