#pragma once

// What both plans' execute(), explain(), stats() and reset_stats() share.

#include "bind/decline.h"
#include "bind/to_python.h"
#include "common/decline_record.h"
#include "common/signals.h"
#include "common/stack_room.h"
#include "common/stats.h"

namespace velmora {

// One run of a plan's entry, declined where the thread's stack is nearly used up: a callback
// (a pattern's search, a bound's comparison) may call an entry again, and each such call starts
// a new level of C stack that the walks' own checks, made per nested value, would not see, so a
// chain of them on a small thread stack would overflow it.
template <class Run> Coerced run_with_room(Run &run) {
    if (__builtin_expect(!stack_room(), 0)) {
        note_stack_detail();
        return Coerced::declined(decline_reason::TOO_DEEP);
    }
    return run();
}

// execute(): the outcome as Python sees it, counted once the call has ended. No record is
// installed, so a plan run by a callback of an explanation leaves that explanation alone.
template <class Run> nanobind::object run_counted(PlanStats &stats, Run &&run) {
    Coerced c = [&] {
        RecordScope none(nullptr);
        return run_with_room(run);
    }();
    // A result goes straight to the caller; only an error may be a deferred Ctrl-C.
    if (__builtin_expect(c.result == CoerceResult::OK, 1)) {
        stats.count(CoerceResult::OK, decline_reason::NONE);
        return nanobind::steal(c.value.release());
    }
    if (c.result == CoerceResult::ERROR) c = settle_interrupt(std::move(c));
    stats.count(c.result, c.reason);
    return to_python(std::move(c));
}

// explain(): None when execute() would have returned its result, the first decline described,
// or the exception execute() would have raised.
template <class Run> nanobind::object run_explained(PlanKind kind, Run &&run) {
    DeclineRecord record;
    Coerced c = [&] {
        RecordScope scope(&record);
        return run_with_room(run);
    }();
    if (c.result == CoerceResult::ERROR) {
        c = settle_interrupt(std::move(c));
        // What the batch noted before Ctrl-C says nothing about this decline.
        if (c.result == CoerceResult::DECLINE) record = DeclineRecord();
    }
    switch (c.result) {
    case CoerceResult::OK:
        return nanobind::none();
    case CoerceResult::ERROR:
        throw nanobind::python_error();
    case CoerceResult::DECLINE:
        break;
    }
    record.reason = c.reason;
    return describe_decline(kind, record);
}

// What stats() returns.
nanobind::dict stats_dict(const PlanStats &stats);

// execute(), explain(), stats() and reset_stats() of a plan class, around the plan's one run
// function (validate_payload, hydrate_rows). `__len__` goes between execute and explain.
template <class Plan> struct PlanMethods {
    using RunFn = Coerced (*)(Plan &plan, PyObject *arg);
    nanobind::class_<Plan> &cls;
    PlanKind kind;
    RunFn run;
    const char *arg_name;
    // Whether the argument may be None (the plan then answers for it as for any other value).
    bool arg_accepts_none = false;

    void def_execute(const char *doc) { def_execute_as("execute", doc); }
    void def_execute_as(const char *name, const char *doc) {
        RunFn fn = run;
        cls.def(
            name,
            [fn](Plan &plan, nanobind::handle arg) {
                return run_counted(plan.stats, [&] { return fn(plan, arg.ptr()); });
            },
            nanobind::arg(arg_name).none(arg_accepts_none), doc);
    }

    // __repr__: "<Kind ...>", the rest written by describe(plan, kind). The class name is read from
    // the type object, as describe reads its names, so no Python code runs.
    using DescribeFn = PyObject *(*)(const Plan &plan, PyObject *kind);
    void def_repr(DescribeFn describe) {
        cls.def("__repr__", [describe](nanobind::handle_t<Plan> self) {
            Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(self.ptr())));
            if (!name) throw nanobind::python_error();
            // An instance made by __new__ alone has no plan to describe yet.
            Ref text = Ref::steal(nanobind::inst_ready(self)
                                      ? describe(*nanobind::inst_ptr<Plan>(self), name.get())
                                      : PyUnicode_FromFormat("<%U (not initialised)>", name.get()));
            if (!text) throw nanobind::python_error();
            return nanobind::steal<nanobind::str>(text.release());
        });
    }

    void def_explain_as(const char *name, const char *doc) {
        RunFn fn = run;
        PlanKind k = kind;
        cls.def(
            name,
            [fn, k](Plan &plan, nanobind::handle arg) {
                return run_explained(k, [&] { return fn(plan, arg.ptr()); });
            },
            nanobind::arg(arg_name).none(arg_accepts_none), doc);
    }

    void def_diagnostics(const char *explain_doc) {
        def_explain_as("explain", explain_doc);
        cls.def(
            "stats", [](const Plan &plan) { return stats_dict(plan.stats); },
            "Counts of execute() calls, and of the plan's other execute_* entries and its "
            "dump_json() if it has one, since creation or reset_stats(): calls, handled, declined "
            "(by DeclineReason name) and raised.");
        cls.def(
            "reset_stats", [](Plan &plan) { plan.stats.reset(); },
            "Set every count of stats() to zero.");
    }
};

} // namespace velmora
