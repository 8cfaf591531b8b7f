#pragma once

// The one buffer a dump writes into: the bytes object that dump_json() returns, grown in place
// and cut to its length at the end, so the output is never copied and the peak is the output
// itself plus the last growth step.

#include "common/ref.h"

#include <cstddef>
#include <cstring>

namespace velmora {

class OutBuffer {
public:
    // False, with MemoryError set, when the first block cannot be had.
    bool start(size_t capacity) {
        bytes_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
        if (!bytes_) return false;
        point_at(0, capacity);
        return true;
    }

    // Room for n more bytes; false with MemoryError set.
    [[gnu::always_inline]] bool reserve(size_t n) {
        if (static_cast<size_t>(end_ - pos_) >= n) return true;
        return grow(n);
    }

    // The writes below assume the room was reserved.
    void put(char c) { *pos_++ = c; }
    void put(const char *p, size_t n) {
        std::memcpy(pos_, p, n);
        pos_ += n;
    }
    char *cursor() { return pos_; }
    void move_to(char *p) { pos_ = p; }

    [[gnu::always_inline]] bool append(const char *p, size_t n) {
        if (!reserve(n)) return false;
        put(p, n);
        return true;
    }
    [[gnu::always_inline]] bool append(char c) {
        if (!reserve(1)) return false;
        put(c);
        return true;
    }
    // Replaces the last byte written, which the caller knows is there.
    void replace_last(char c) { pos_[-1] = c; }
    size_t size() const { return static_cast<size_t>(pos_ - start_); }

    // The bytes written so far as the result; null with an exception set.
    Ref finish() {
        PyObject *b = bytes_.release();
        if (_PyBytes_Resize(&b, static_cast<Py_ssize_t>(size())) < 0) return Ref();
        return Ref::steal(b);
    }

private:
    [[gnu::noinline]] bool grow(size_t n) {
        const size_t used = size();
        const size_t capacity = static_cast<size_t>(end_ - start_);
        constexpr size_t limit = static_cast<size_t>(PY_SSIZE_T_MAX) / 2;
        if (n > limit - used) {
            PyErr_NoMemory();
            return false;
        }
        size_t wanted = capacity < limit ? capacity * 2 : limit;
        if (wanted < used + n) wanted = used + n;
        // The bytes object is this buffer's alone, so it may be resized where it lies; on failure
        // _PyBytes_Resize has released it and set MemoryError.
        PyObject *b = bytes_.release();
        if (_PyBytes_Resize(&b, static_cast<Py_ssize_t>(wanted)) < 0) return false;
        bytes_ = Ref::steal(b);
        point_at(used, wanted);
        return true;
    }
    void point_at(size_t used, size_t capacity) {
        start_ = PyBytes_AS_STRING(bytes_.get());
        pos_ = start_ + used;
        end_ = start_ + capacity;
    }

    Ref bytes_;
    char *start_ = nullptr;
    char *pos_ = nullptr;
    char *end_ = nullptr;
};

} // namespace velmora
