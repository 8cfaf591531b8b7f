/*
 * Turns the findings of a plan check into Python objects and registers their class. run_check() in
 * the header fills a vector of findings, and finding_views() converts it, taking the names and
 * messages out, so that vector is used up afterwards. init_finding() defines the attributes on the
 * first start and reuses the registered class on a later one.
 */
#include "bind/finding.h"

#include "bind/registered_class.h"

namespace nb = nanobind;

namespace velmora {

std::vector<FindingView> finding_views(std::vector<Finding> &findings) {
    // Indexed by the numeric value of f.effect, so the order here must follow that enum's.
    static const char *const effects[] = {"ignored", "declines", "raises"};
    std::vector<FindingView> out;
    out.reserve(findings.size());
    for (Finding &f : findings) {
        FindingView v;
        // A negative entry leaves the optional empty, which Python sees as None; 0 is a real
        // index.
        if (f.entry >= 0) v.entry = f.entry;
        // release() gives up the finding's reference and steal() adopts it, so the count stays
        // balanced.
        v.name = f.name ? nb::steal(f.name.release()) : nb::none();
        if (!f.path.empty()) v.path = f.path;
        v.argument = f.argument;
        v.code = f.reason;
        // Null for a code outside the group, and a std::string cannot be built from null.
        const char *name = reason_name(f.reason);
        v.reason = name ? name : "";
        v.effect = effects[static_cast<size_t>(f.effect)];
        v.every_call = f.every_call;
        v.message = std::move(f.message);
        out.push_back(std::move(v));
    }
    return out;
}

void init_finding(nb::module_ &m) {
    // Asked before nb::class_ below registers the type, since afterwards the answer would be true
    // on a first start too.
    const bool again = registered_before<FindingView>();
    nb::class_<FindingView> cls(m, "Finding",
                                "What check() reports: an argument of one entry that the plan "
                                "declines on, raises on or ignores. str() is the message.");
    if (again) return enter_registered_class(m, "Finding", cls);
    cls.def_ro("entry", &FindingView::entry,
               "Index of the field or column in its own plan, or None for the model binding.")
        .def_ro("name", &FindingView::name,
                "The field's name or the column's key (the plan's own object), or None.")
        .def_ro("path", &FindingView::path,
                "FieldPlan: the field's path through nested plans ('author.born'), or None.")
        .def_ro("argument", &FindingView::argument,
                "The argument of add() or set_model() the finding is about.")
        .def_ro("code", &FindingView::code, "The DeclineReason code.")
        .def_ro("reason", &FindingView::reason, "The DeclineReason name.")
        .def_ro("effect", &FindingView::effect, "'ignored', 'declines' or 'raises'.")
        .def_ro("every_call", &FindingView::every_call,
                "True when every call declines or raises because of it.")
        .def_ro("message", &FindingView::message, "One line for a human reader.")
        .def("__str__", [](const FindingView &f) { return f.message; })
        .def("__repr__",
             [](const FindingView &f) { return "<Finding " + f.reason + ": " + f.message + ">"; });
}

} // namespace velmora
