/*
 * Numbers for type codes, container kinds, flags and decline reasons, kept as lists that apply a
 * macro X to each of their rows, so one text can yield enumerators, tables or lookups. In this
 * header the lists expand into unscoped enums over uint8_t, one namespace per list, whose values
 * convert to integers without a cast. ConstantGroup describes a group as rows of name and value
 * for use at run time, and Group picks which one. An incoming 32-bit word is cut by low8() before
 * it is compared with these values or tested for flags.
 */
#pragma once

// The constant groups the module exposes, each written here once. C++ code reads them as
// `type_code::STR`, `field_flags::TRIM`, ...; the module registers the same rows as the Python
// groups (constant_groups() below), so the two can never disagree.

#include <cstddef>
#include <cstdint>

namespace velmora {

// The values have gaps (12, 13 and 16 are not taken), so a code is not a row's position: DURATION
// is the thirteenth row but has the value 14. UNSUPPORTED takes the largest value a uint8_t holds.
// Through low8(), -1 becomes 255 and reads as UNSUPPORTED, while 256 becomes 0 and reads as
// PASSTHROUGH.
#define VELMORA_TYPE_CODES(X)                                                                      \
    X(PASSTHROUGH, 0)                                                                              \
    X(STR, 1)                                                                                      \
    X(INT, 2)                                                                                      \
    X(FLOAT, 3)                                                                                    \
    X(BOOL, 4)                                                                                     \
    X(DATE, 5)                                                                                     \
    X(DATETIME, 6)                                                                                 \
    X(TIME, 7)                                                                                     \
    X(DECIMAL, 8)                                                                                  \
    X(UUID, 9)                                                                                     \
    X(JSON, 10)                                                                                    \
    X(BYTES, 11)                                                                                   \
    X(DURATION, 14)                                                                                \
    X(CHOICE, 15)                                                                                  \
    X(ENUM, 17)                                                                                    \
    X(NESTED, 18)                                                                                  \
    X(UNSUPPORTED, 255)

// Kinds are alternatives, to be compared with == and not combined as bits: LIST | SET gives 3,
// which is TUPLE.
#define VELMORA_CONTAINER_KINDS(X) X(NONE, 0) X(LIST, 1) X(SET, 2) X(TUPLE, 3) X(DICT, 4)

// Each flag is a single bit, so a field's flags are joined with | and tested with &: REQUIRED |
// TRIM is 17, and 17 & ALLOW_NULL is 0. A new flag must take a free bit, 64 or 128, because low8()
// drops anything higher.
#define VELMORA_FIELD_FLAGS(X)                                                                     \
    X(REQUIRED, 1) X(ALLOW_NULL, 2) X(HAS_DEFAULT, 4) X(READ_ONLY, 8) X(TRIM, 16) X(ALLOW_BLANK, 32)

// These bits overlap those of the field flags: FK_WRAP equals REQUIRED and NULLABLE equals
// ALLOW_NULL. A word of column flags must therefore be tested only with this group's names; 3 here
// means both are set.
#define VELMORA_COLUMN_FLAGS(X) X(FK_WRAP, 1) X(NULLABLE, 2)

// Why a plan declined: the first thing it met that the framework's own path must handle.
// Each row: name, value, and the phrase an explanation uses for it.
#define VELMORA_DECLINE_REASONS(X)                                                                 \
    X(NOT_A_LIST, 1, "not a list")                                                                 \
    X(NOT_A_DICT, 2, "not a dict")                                                                 \
    X(MISSING_KEY, 3, "missing key")                                                               \
    X(NULL_NOT_ALLOWED, 4, "None is not allowed")                                                  \
    X(TYPE_NOT_HANDLED, 5, "type not handled")                                                     \
    X(NOT_ASCII, 6, "text is not pure ASCII")                                                      \
    X(PARSER_REJECTED, 7, "parser rejected the text")                                              \
    X(CONVERSION_RAISED, 8, "conversion raised")                                                   \
    X(NOT_FINITE, 9, "value is not finite")                                                        \
    X(NOT_WHOLE, 10, "value is not a whole number")                                                \
    X(UNTRIMMED, 11, "text has whitespace at an edge")                                             \
    X(BLANK, 12, "text is blank")                                                                  \
    X(NOT_CANONICAL, 13, "text is not a canonical UUID")                                           \
    X(NOT_A_MEMBER, 14, "value is not a member")                                                   \
    X(UNHASHABLE, 15, "value is not hashable")                                                     \
    X(MIN_LENGTH, 16, "constraint failed: min_length")                                             \
    X(MAX_LENGTH, 17, "constraint failed: max_length")                                             \
    X(MIN_VALUE, 18, "constraint failed: min_value")                                               \
    X(MAX_VALUE, 19, "constraint failed: max_value")                                               \
    X(MULTIPLE_OF, 20, "constraint failed: multiple_of")                                           \
    X(MAX_DIGITS, 21, "constraint failed: max_digits")                                             \
    X(DECIMAL_PLACES, 22, "constraint failed: decimal_places")                                     \
    X(PATTERN, 23, "constraint failed: pattern")                                                   \
    X(CHOICES, 24, "constraint failed: choices")                                                   \
    X(MIN_ITEMS, 25, "constraint failed: min_items")                                               \
    X(MAX_ITEMS, 26, "constraint failed: max_items")                                               \
    X(MAX_KEYS, 27, "constraint failed: max_keys")                                                 \
    X(PLACEHOLDER_RAISED, 28, "placeholder raised")                                                \
    X(STORE_REFUSED, 29, "store refused")                                                          \
    X(ORIGINAL_VALUES_REFUSED, 30, "_original_values refused")                                     \
    X(MODEL_NOT_HANDLED, 31, "model not handled")                                                  \
    X(CODE_NOT_HANDLED, 32, "type code not handled")                                               \
    X(CONTAINER_NOT_HANDLED, 33, "container kind not handled")                                     \
    X(CONFIG_MISSING, 34, "configuration missing")                                                 \
    X(CONFIG_NOT_HANDLED, 35, "configuration not handled")                                         \
    X(CONTAINER_CHANGED, 36, "container changed during the call")                                  \
    X(INVALID_JSON, 37, "invalid JSON")                                                            \
    X(JSON_NOT_HANDLED, 38, "JSON form not handled")                                               \
    X(INTERRUPTED, 39, "a signal handler ran during the call")                                     \
    X(COLUMNS_MISMATCH, 40, "columns differ from the plan's keys")                                 \
    X(NOT_ENCODABLE, 41, "text has no UTF-8 form")                                                 \
    X(TOO_DEEP, 42, "nested too deeply")                                                           \
    X(ATTRIBUTE_NOT_HANDLED, 43, "attribute not read natively")

// Turns a row into an enumerator and swallows what follows the value, so lists with and without a
// phrase share it: X(BLANK, 12, "text is blank") becomes BLANK = 12 and a comma. That comma lets
// COUNT follow the decline reasons directly, one above the last row, now 44. A new reason must go
// last with the highest value, or COUNT no longer lies past them all.
#define VELMORA_ENUMERATOR(name, value, ...) name = value,

namespace type_code {
// The fixed underlying type makes a row with a value above 255 a compile error instead of a silent
// cut.
enum : uint8_t { VELMORA_TYPE_CODES(VELMORA_ENUMERATOR) };
}
namespace container_kind {
// The namespace is needed because unscoped enumerators spill into the scope around them, and
// decline_reason has a NONE too.
enum : uint8_t { VELMORA_CONTAINER_KINDS(VELMORA_ENUMERATOR) };
}
namespace field_flags {
// Joining two of these with | gives an int, not the enum type, so storing a result computed at run
// time in a uint8_t narrows it.
enum : uint8_t { VELMORA_FIELD_FLAGS(VELMORA_ENUMERATOR) };
}
namespace column_flags {
enum : uint8_t { VELMORA_COLUMN_FLAGS(VELMORA_ENUMERATOR) };
}
namespace decline_reason {
// NONE is the engine's own "no decline yet"; it is not part of the Python group.
enum : uint8_t { NONE = 0, VELMORA_DECLINE_REASONS(VELMORA_ENUMERATOR) COUNT };
} // namespace decline_reason
using Reason = uint8_t; // a decline_reason value

// One row of a group. It owns nothing: the text behind name must outlive the row, as a string
// literal does.
struct Constant {
    const char *name;
    // Wider than the enums' uint8_t, so values up to 255 keep their sign and size.
    long value;
};

// A view of a group's rows: copying it copies pointers, not rows, so the array and both texts must
// outlive each copy.
struct ConstantGroup {
    const char *name;
    const char *doc;
    const Constant *constants;
    // The number of rows, which bounds any walk over constants; it is not the largest value. The
    // type code list has 17 rows, though its values reach 255.
    size_t count;
};

// Scoped, so a Group does not turn into an integer by itself and cannot be mistaken for a code
// from one of the groups.
enum class Group { TYPE_CODE, CONTAINER_KIND, FIELD_FLAGS, COLUMN_FLAGS, DECLINE_REASON };
// Returns a reference, so there is no null to signal an unknown group: pass one of the enumerators
// above.
const ConstantGroup &constant_group(Group g);

// Codes, container kinds and flags arrive as 32-bit integers of which the low 8 bits are the
// value; the rest of the integer is ignored by design.
constexpr uint8_t low8(int32_t value) { return static_cast<uint8_t>(value); }

// Name of a type code, or null for a value outside the group.
const char *type_code_name(uint8_t code);
// Name and phrase of a decline reason; null outside the group.
const char *reason_name(Reason r);
// NONE (0) and COUNT (44) are not rows of the list, so a reason that may still be unset needs a
// null check before its phrase is printed.
const char *reason_phrase(Reason r);

} // namespace velmora
