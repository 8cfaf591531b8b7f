#pragma once

// Everything other subsystems may use from value conversion.

#include "common/ref.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

namespace type_code {
constexpr uint8_t PASSTHROUGH = 0, STR = 1, INT = 2, FLOAT = 3, BOOL = 4, DATE = 5, DATETIME = 6,
                  TIME = 7, DECIMAL = 8, UUID = 9, JSON = 10, BYTES = 11, DURATION = 14,
                  CHOICE = 15, ENUM = 17, NESTED = 18, UNSUPPORTED = 255;
}

// Process-wide record of what every conversion needs from the standard library.
// Filled once at start-up, never released, only read afterwards.
struct TypeCache {
    PyObject *date_fromisoformat;
    PyObject *datetime_fromisoformat;
    PyObject *time_fromisoformat;
    PyObject *date_type;
    PyObject *datetime_type;
    PyObject *time_type;
    PyObject *timedelta_type;
    PyObject *decimal_type;
    PyObject *json_loads;
    PyObject *uuid_type;
    PyObject *safe_uuid_unknown;
    PyObject *name_int;
    PyObject *name_is_safe;
    PyObject *name_search;
    PyObject *uuid_int_slot;
    PyObject *uuid_is_safe_slot;
    bool ready;
};

const TypeCache &type_cache();
// True when the cache is complete; false with a Python exception set.
bool ensure_type_cache();
// New reference to module.attr, or null with an exception set.
PyObject *import_attr(const char *module, const char *attr);

// Canonical UUID text recognition.
constexpr std::array<uint8_t, 256> make_hex_digit_table() {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'f'; ++c) t[c] = 1;
    for (int c = 'A'; c <= 'F'; ++c) t[c] = 1;
    return t;
}
// Nonzero exactly for the 22 bytes 0-9, a-f, A-F.
inline constexpr std::array<uint8_t, 256> hex_digit_table = make_hex_digit_table();
int copy_hex_digits(const char *src, char *dst, int32_t count);
bool parse_canonical_uuid(uint64_t length, const char *text, char *digits);
// OK: a new uuid.UUID; DECLINE: not canonical text; ERROR: exception set.
Coerced uuid_fast_path(PyObject *value);

// 1 blank, 0 not blank, -1 not pure ASCII. `s` must be an exact str.
int ascii_blank(PyObject *s);

// Conversion behind convert(): a new reference or null with an exception set.
PyObject *convert_value(uint8_t code, PyObject *raw);
// Hydration of one non-None column value. DECLINE is "not handled".
Coerced hydrate_value(uint8_t code, PyObject *value);

} // namespace velmora
