#pragma once

// Decimals from text, for DECIMAL validation and hydration: the constructor called the cheap way,
// and the facts about the result that a plain literal gives away without asking the result.

#include "common/outcome.h"

#include <cstdint>

namespace velmora {

// Decides once whether the cached decimal class is the interpreter's C implementation, whose
// constructor can be called directly. Never fails: any other class is simply called.
void ensure_decimal_fast();

// decimal_type(value), with the value as the only argument: a new reference, or null with the
// constructor's exception set. The C class is constructed through its own tp_new with a reused
// argument tuple, which is what calling it does (its __init__ is object's); any other class is
// called.
PyObject *new_decimal(PyObject *value);

// The coefficient's digit count and the exponent, as as_tuple() reports them.
struct DecimalShape {
    int64_t ndigits;
    int64_t exponent;
};

// True when `text` (an exact str) is a plain literal, [sign]digits[.digits][(e|E)[sign]digits]
// in ASCII and nothing else, whose exponent is far inside what the constructor accepts. The C
// constructor reads such a text exactly, whatever the current context says: the decimal is
// finite and has this shape. False for everything else (spaces, underscores, ".5", NaN, an
// exponent near the limits, ...), which the caller must ask the decimal about.
bool decimal_literal_shape(PyObject *text, DecimalShape &shape);

// Whether new_decimal() is the C class's constructor: only then does a plain literal's shape say
// what the decimal holds.
bool decimal_is_native();

} // namespace velmora
