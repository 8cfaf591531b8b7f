#include "field_plan/check_fields.h"

#include "common/running.h"
#include "common/stack_room.h"
#include "field_plan/coerce.h"
#include "field_plan/validate.h"

#include <algorithm>

namespace velmora {

namespace {

namespace dr = decline_reason;
namespace ff = field_flags;
namespace ck = container_kind;

// What check() reports about the entry's name, its container kind, its container constraints and
// its flags: what validate_payload, build_dict and build_sequence do with them.
void check_field_shape(const FieldEntry &entry, EntryCheck &check) {
    // The payload lookup (validate_payload) hashes the name on every call.
    if (Py_TYPE(entry.name.get())->tp_hash == PyObject_HashNotImplemented)
        check.raises("name", dr::UNHASHABLE,
                     "is " + a_type(entry.name.get()) +
                         ", which cannot be looked up in a payload: execute raises TypeError",
                     Scope::EVERY_CALL);

    // Only the low 8 bits of code, container and flags are kept.
    const struct {
        const char *argument;
        int32_t given;
        Reason reason;
    } bytes[] = {{"code", entry.given_code, dr::CODE_NOT_HANDLED},
                 {"container", entry.given_container, dr::CONTAINER_NOT_HANDLED},
                 {"flags", entry.given_flags, dr::CONFIG_NOT_HANDLED}};
    for (const auto &b : bytes) {
        if (b.given >= 0 && b.given <= 255) continue;
        const uint8_t kept = static_cast<uint8_t>(b.given);
        const char *name = b.reason == dr::CODE_NOT_HANDLED ? type_code_name(kept) : nullptr;
        check.ignored(b.argument, b.reason,
                      std::to_string(b.given) +
                          " is outside 0 to 255: only its low 8 bits are kept, " +
                          std::to_string(kept) + (name ? " (" + std::string(name) + ")" : "") +
                          ", and the rest is ignored");
    }

    // Container kinds: build_dict and build_sequence.
    const bool sequence =
        entry.container == ck::LIST || entry.container == ck::SET || entry.container == ck::TUPLE;
    if (entry.container > ck::DICT)
        check.declines("container", dr::CONTAINER_NOT_HANDLED,
                       std::to_string(entry.container) +
                           " names no ContainerKind: every present value declines");
    const char *shape = entry.container == ck::DICT ? "a DICT field" : "a field without container";
    if (!sequence && entry.container <= ck::DICT) {
        if (entry.min_items >= 0)
            check.ignored("min_items", dr::CONFIG_NOT_HANDLED,
                          std::string("is not read for ") + shape + ": ignored");
        if (entry.max_items >= 0)
            check.ignored("max_items", dr::CONFIG_NOT_HANDLED,
                          std::string("is not read for ") + shape + ": ignored");
    }
    if (entry.max_keys >= 0 && entry.container != ck::DICT && entry.container <= ck::DICT)
        check.ignored("max_keys", dr::CONFIG_NOT_HANDLED, "is read for DICT fields only: ignored");
    if (sequence && entry.min_items >= 0 && entry.max_items >= 0 &&
        entry.min_items > entry.max_items)
        check.declines("max_items", dr::MAX_ITEMS,
                       std::to_string(entry.max_items) + " is below min_items " +
                           std::to_string(entry.min_items) + ": every present value declines");

    // Flags of an absent key: validate_payload tries HAS_DEFAULT, then REQUIRED, then ALLOW_NULL.
    if ((entry.flags & ff::HAS_DEFAULT) && (entry.flags & ff::REQUIRED))
        check.ignored("flags REQUIRED", dr::CONFIG_NOT_HANDLED,
                      "is not read with HAS_DEFAULT: a missing key gets the default: ignored");
    if (!(entry.flags & ff::HAS_DEFAULT) && entry.default_value.get() != Py_None)
        check.ignored("default_value", dr::CONFIG_NOT_HANDLED,
                      "is read only with the flag HAS_DEFAULT: ignored");
    constexpr uint8_t known = ff::REQUIRED | ff::ALLOW_NULL | ff::HAS_DEFAULT | ff::READ_ONLY |
                              ff::TRIM | ff::ALLOW_BLANK;
    if (entry.flags & ~known)
        check.ignored("flags", dr::CONFIG_NOT_HANDLED,
                      "bits " + std::to_string(entry.flags & ~known) +
                          " name no FieldFlags: ignored");
}

// Every call that reaches the entry brings it a value to validate: a missing key or None
// declines (REQUIRED without a default, None not allowed).
bool always_present(const FieldEntry &e) {
    return (e.flags & ff::REQUIRED) && !(e.flags & (ff::HAS_DEFAULT | ff::ALLOW_NULL));
}

struct Walk {
    std::vector<Finding> &out;
    std::vector<const FieldPlan *> seen;

    // False with a stop request pending, or RecursionError where a chain of distinct plans
    // nests deeper than the thread's stack holds.
    bool plan(const FieldPlan &plan, const std::string &prefix, bool reached_every_call) {
        if (!stack_room()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while checking a nested plan");
            return false;
        }
        seen.push_back(&plan);
        // Indexes, not iterators: the checks run Python code (comparisons, attribute lookups),
        // though add() refuses to change the plans while the walk runs.
        for (size_t i = 0; i < plan.fields.size(); ++i) {
            const FieldEntry &entry = plan.fields[i];
            const std::string path = prefix + shown(name_text(entry.name.get()));
            const char *code = type_code_name(entry.code);
            const std::string place = "field '" + path + "' (" +
                                      (code ? std::string(code) : std::to_string(entry.code)) + ")";
            const bool every_call = reached_every_call && always_present(entry);
            EntryCheck check(out, entry.name.get(), static_cast<Py_ssize_t>(i), path, place,
                             every_call);
            check_field_shape(entry, check);
            check_field_rules(entry, check);
            if (PyErr_Occurred()) return false;
            // A nested plan checked once, at the first path that reaches it.
            const FieldPlan *nested = entry.nested_native;
            if (!nested || entry.code != type_code::NESTED) continue;
            if (std::find(seen.begin(), seen.end(), nested) != seen.end()) continue;
            const bool single = entry.container == container_kind::NONE;
            if (!this->plan(*nested, path + (single ? "." : "[]."), every_call && single))
                return false;
        }
        return true;
    }
};

} // namespace

bool check_field_plan(FieldPlan &plan, std::vector<Finding> &out) {
    RunningGuard<FieldPlan> running(plan);
    Walk walk{out, {}};
    return walk.plan(plan, "", true);
}

} // namespace velmora
