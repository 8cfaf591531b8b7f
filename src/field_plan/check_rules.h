#pragma once

// What check() reports about the arguments of add() that a code's validation rule reads. Each
// rule says, for the arguments its code reads, what execute() will make of the values given: the
// same comparisons, remainders and lookups that the rule's checks run (coerce.cpp), applied once
// to the configuration instead of to a value. A failed one is an exception of the
// configuration's. Each code's row of the validation table names its config function and the
// arguments it reads, so the report cannot drift from the behaviour.

#include "common/plan_findings.h"
#include "field_plan/field_plan.h"

#include <cstdint>

namespace velmora {

// The optional arguments of add() that a code's rule may read, one bit each.
namespace reads {
enum : uint32_t {
    NONE = 0,
    MIN_VALUE = 1u << 0,
    MAX_VALUE = 1u << 1,
    MULTIPLE_OF = 1u << 2,
    CHOICES = 1u << 3,
    ENUM_CLS = 1u << 4,
    ENUM_BY_VALUE = 1u << 5,
    ENUM_BY_NAME = 1u << 6,
    MIN_LENGTH = 1u << 7,
    MAX_LENGTH = 1u << 8,
    MAX_DIGITS = 1u << 9,
    DECIMAL_PLACES = 1u << 10,
    PATTERN = 1u << 11,
    NESTED_PLAN = 1u << 12,
    TRIM = 1u << 13,
    ALLOW_BLANK = 1u << 14,
};
} // namespace reads

// `every`: the scope of an effect on each value the rule sees (EVERY_VALUE for a field's value,
// NON_EMPTY for the items of a container).
using ConfigFn = void (*)(const FieldEntry &entry, EntryCheck &check, Scope every);

void config_none(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_str(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_bytes(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_number(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_decimal(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_choice(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_enum(const FieldEntry &entry, EntryCheck &check, Scope every);
void config_nested(const FieldEntry &entry, EntryCheck &check, Scope every);

// A field whose code (single) or item code (in a container) is not validated natively: every
// argument is moot.
void check_unvalidated(const FieldEntry &entry, EntryCheck &check, bool single);
// Each argument given that the rule does not read (`reads`: its reads:: bits) is ignored.
void check_unread_arguments(const FieldEntry &entry, EntryCheck &check, uint32_t reads,
                            bool single);

} // namespace velmora
