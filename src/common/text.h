#pragma once

// The one whitespace rule of the engine: what counts as blank text and as a trimmable edge.

#include <Python.h>

#include <cstdint>

namespace velmora {

// Tab, line feed, vertical tab, form feed, carriage return and space: nothing else counts, not
// even the ASCII separators 28 to 31 or the non-ASCII spaces that str.isspace() accepts.
inline bool is_edge_space(Py_UCS1 c) { return (c >= 9 && c <= 13) || c == ' '; }

enum class [[nodiscard]] Blank : uint8_t { BLANK, NOT_BLANK, NOT_ASCII };

// Whether an exact str is blank; a text that is not pure ASCII is not judged. Never raises.
inline Blank ascii_blank(PyObject *s) {
    if (!PyUnicode_IS_ASCII(s)) return Blank::NOT_ASCII;
    const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_edge_space(chars[i])) return Blank::NOT_BLANK;
    return Blank::BLANK;
}

} // namespace velmora
