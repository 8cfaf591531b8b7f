/*
 * Builds the constant tables at compile time from the header's macro lists and answers lookups on
 * them: a group by enumerator, a name by type code, a name or phrase by decline reason. Reason
 * lookups index their arrays directly, so static_asserts tie the numbering to the row order.
 */
#include "common/codes.h"

namespace velmora {

namespace {

// The # turns the name into text, so X(STR, 1) becomes {"STR", 1}; a third column is dropped.
#define VELMORA_CONSTANT_ROW(name, value, ...) {#name, value},

constexpr Constant type_codes[] = {VELMORA_TYPE_CODES(VELMORA_CONSTANT_ROW)};
constexpr Constant container_kinds[] = {VELMORA_CONTAINER_KINDS(VELMORA_CONSTANT_ROW)};
constexpr Constant field_flag_bits[] = {VELMORA_FIELD_FLAGS(VELMORA_CONSTANT_ROW)};
constexpr Constant column_flag_bits[] = {VELMORA_COLUMN_FLAGS(VELMORA_CONSTANT_ROW)};
constexpr Constant decline_reasons[] = {VELMORA_DECLINE_REASONS(VELMORA_CONSTANT_ROW)};

#define VELMORA_PHRASE_ROW(name, value, phrase) phrase,
// Expanded from the same list as decline_reasons, so index r - 1 means the same reason in both
// arrays.
constexpr const char *reason_phrases[] = {VELMORA_DECLINE_REASONS(VELMORA_PHRASE_ROW)};

template <size_t N>
constexpr ConstantGroup group(const char *name, const char *doc, const Constant (&rows)[N]) {
    return {name, doc, rows, N};
}

constexpr ConstantGroup groups[] = {
    group("TypeCode", "Type codes shared by both plans.", type_codes),
    group("ContainerKind", "Container shapes for FieldPlan fields.", container_kinds),
    group("FieldFlags", "Per-field flag bits for FieldPlan.", field_flag_bits),
    group("ColumnFlags", "Per-column flag bits for RowPlan.", column_flag_bits),
    group("DeclineReason", "Why a plan declined a call (see RowPlan.explain, FieldPlan.explain).",
          decline_reasons),
};

// Reasons are numbered 1..N in table order, so a reason indexes its row directly.
constexpr bool reasons_are_dense() {
    for (size_t i = 0; i < sizeof decline_reasons / sizeof decline_reasons[0]; ++i)
        if (decline_reasons[i].value != static_cast<long>(i + 1)) return false;
    return decline_reasons[0].value == 1;
}
// A gap or a swap stops the build: BLANK at index 11 must be 12, or reason_name(12) would return
// another row's name.
static_assert(reasons_are_dense(), "decline reasons must be numbered 1..N in order");
static_assert(sizeof decline_reasons / sizeof decline_reasons[0] == decline_reason::COUNT - 1);

} // namespace

const ConstantGroup &constant_group(Group g) { return groups[static_cast<size_t>(g)]; }

const char *type_code_name(uint8_t code) {
    // Searched by value because the codes have gaps: DURATION is 14 but sits at index 12.
    for (const Constant &c : type_codes)
        if (c.value == code) return c.name;
    return nullptr;
}

const char *reason_name(Reason r) {
    // The lower bound keeps NONE, which is 0, from reading index -1.
    return (r >= 1 && r < decline_reason::COUNT) ? decline_reasons[r - 1].name : nullptr;
}

const char *reason_phrase(Reason r) {
    return (r >= 1 && r < decline_reason::COUNT) ? reason_phrases[r - 1] : nullptr;
}

} // namespace velmora
