#pragma once

#include <Python.h>

#include <cstdint>

namespace velmora {

// Lets a long loop notice Ctrl-C: the interpreter runs signal handlers only between bytecodes,
// and a batch of millions of rows runs none. Polled every few thousand steps, which costs a
// decrement per step; what a handler raises reaches the caller.
class SignalCheck {
public:
    bool poll() {
        if (--countdown_) return true;
        countdown_ = kEvery;
        return PyErr_CheckSignals() == 0;
    }

private:
    static constexpr uint32_t kEvery = 4096;
    uint32_t countdown_ = kEvery;
};

} // namespace velmora
