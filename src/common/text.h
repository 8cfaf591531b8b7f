#pragma once

// The one whitespace rule of the engine (what counts as blank text and as a trimmable edge), and
// the comparison of short texts' bytes.

#include <Python.h>

#include <cstdint>
#include <cstring>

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

// Eight and four bytes at p in one unaligned load each, for the comparisons and hashes of short
// texts below and beside the plans' name tables.
inline uint64_t load_u64(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline uint64_t load_u32(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether the `size` bytes at a and b are equal, read in fixed-size loads (the last word
// overlapping the one before): names and keys are a few bytes, where a call to memcmp costs more
// than the comparison.
inline bool same_bytes(const void *a, const void *b, size_t size) {
    const auto *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
    if (size >= 8) {
        for (size_t i = 0; size - i > 8; i += 8)
            if (load_u64(x + i) != load_u64(y + i)) return false;
        return load_u64(x + size - 8) == load_u64(y + size - 8);
    }
    if (size >= 4)
        return load_u32(x) == load_u32(y) && load_u32(x + size - 4) == load_u32(y + size - 4);
    // One to three bytes are the first, the middle and the last: no loop for the shortest names.
    if (size == 0) return true;
    return x[0] == y[0] && x[size / 2] == y[size / 2] && x[size - 1] == y[size - 1];
}

} // namespace velmora
