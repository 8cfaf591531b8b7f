#include "field_plan/check_fields.h"

#include "common/running.h"
#include "field_plan/coerce.h"
#include "field_plan/validate.h"

#include <algorithm>

namespace velmora {

namespace {

namespace ff = field_flags;

// Every call that reaches the entry brings it a value to validate: a missing key or None
// declines (REQUIRED without a default, None not allowed).
bool always_present(const FieldEntry &e) {
    return (e.flags & ff::REQUIRED) && !(e.flags & (ff::HAS_DEFAULT | ff::ALLOW_NULL));
}

struct Walk {
    std::vector<Finding> &out;
    std::vector<const FieldPlan *> seen;

    // False with a stop request pending.
    bool plan(const FieldPlan &plan, const std::string &prefix, bool reached_every_call) {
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
