#pragma once

// The TypeError of a refused call that names the argument at fault. When the binding refuses
// the arguments of a method (a missing or surplus argument, a keyword that names no parameter,
// None where it is not accepted, an integer argument that is not an int or out of its range),
// its message lists the whole signature without saying which argument it refused; for a method
// of 21 parameters that hides the fault. A method given to `name_refused_arguments` raises the
// same TypeError with a first line that names the argument and what it got (the signature
// listing follows it).

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace velmora {

// How the binding takes one parameter: any object, or an integer of 32 or 64 bits.
enum class ArgKind : uint8_t { OBJECT, INT32, INT64 };

struct ParamSpec {
    const char *name;
    ArgKind kind;
    bool accepts_none;
    bool required;
};

// `method` is the attribute of `cls` that the binding has just registered, with the parameters
// after self given by `params` in order. The binding's own call stays as it is; only the text
// of its refusal changes. Where the function object does not take its calls through the
// interpreter's vectorcall slot, nothing is changed.
void name_refused_arguments(nanobind::handle cls, const char *method, const ParamSpec *params,
                            size_t count);

} // namespace velmora
