#include "row_plan/row_plan.h"

#include "bind/argument_errors.h"
#include "bind/finding.h"
#include "bind/plan_methods.h"
#include "bind/plan_slots.h"
#include "bind/registered_class.h"
#include "common/running.h"
#include "row_plan/hydrate.h"
#include "row_plan/check_columns.h"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

namespace {

void set_model(RowPlan &plan, nb::handle model_cls, nb::handle related_not_loaded,
               nb::handle model_name) {
    refuse_while_running(plan.running != 0, "RowPlan.set_model()");
    // The lookup of __new__ below runs the metaclass's code, which could bind the plan again:
    // the plan would then name one class and build another's instances.
    refuse_while_binding(plan.in_set_model, "RowPlan.set_model()");
    BindingGuard<RowPlan> binding(plan);
    // Each new reference is taken before the old one goes, so rebinding the same object is safe.
    plan.model_cls = Ref::borrow(model_cls.ptr());
    plan.related_not_loaded = Ref::borrow(related_not_loaded.ptr());
    plan.model_name = Ref::borrow(model_name.ptr());
    // Until the lookup succeeds the plan has no constructor, so execute() refuses to run.
    plan.model_new.reset();
    plan.new_is_object_new = false;
    Ref looked_up = Ref::steal(PyObject_GetAttr(plan.model_cls.get(), type_cache().name_new));
    if (!looked_up) throw nb::python_error();
    plan.new_is_object_new = looked_up.get() == type_cache().object_new;
    plan.model_new = std::move(looked_up);
}

void add_column(RowPlan &plan, nb::handle key, nb::handle attr, int32_t code, int32_t flags) {
    refuse_while_running(plan.running != 0, "RowPlan.add()");
    refuse_while_binding(plan.in_set_model, "RowPlan.add()");
    ColumnEntry e;
    e.key = Ref::borrow(key.ptr());
    e.attr = Ref::borrow(attr.ptr());
    e.code = low8(code);
    e.flags = low8(flags);
    e.given_code = code;
    e.given_flags = flags;
    const HydrationRule rule = hydration_rule(e.code);
    e.hydrate_value = rule.hydrate;
    e.stored_as_read = rule.keeps_value && !(e.flags & column_flags::FK_WRAP);
    const bool exact_str = PyUnicode_CheckExact(e.attr.get());
    bool unique = plan.attrs_unique && exact_str;
    for (size_t i = 0; unique && i < plan.columns.size(); ++i) {
        // Both exact str (the plan's attributes are, while they are all unique): no Python code.
        PyObject *other = plan.columns[i].attr.get();
        unique = other != e.attr.get() && PyUnicode_Compare(other, e.attr.get()) != 0;
    }
    plan.columns.push_back(std::move(e));
    plan.attrs_exact_str = plan.attrs_exact_str && exact_str;
    plan.keys_exact_str =
        plan.keys_exact_str && PyUnicode_CheckExact(plan.columns.back().key.get());
    plan.all_stored_as_read = plan.all_stored_as_read && plan.columns.back().stored_as_read;
    plan.attrs_unique = unique;
}

// The names given to execute_tuples(columns=...): null for None, else the list or tuple itself.
PyObject *column_names(nb::handle columns, const char *method) {
    if (columns.is_none()) return nullptr;
    PyObject *o = columns.ptr();
    if (!PyList_Check(o) && !PyTuple_Check(o))
        throw nb::type_error((std::string("RowPlan.") + method +
                              "(): columns must be a list or a tuple of column names, not " +
                              Py_TYPE(o)->tp_name)
                                 .c_str());
    return o;
}

// "<RowPlan Book: 4 columns>", naming the bound model's class.
PyObject *describe(const RowPlan &plan, PyObject *kind) {
    PyObject *model_cls = plan.model_cls.get();
    PyObject *model_name = plan.model_name.get();
    Ref model;
    if (!plan.model_new || !model_cls) {
        // Never bound, bound by a set_model() that failed, or cleared by the collector.
        model = Ref::steal(PyUnicode_FromString("(unbound)"));
    } else if (PyType_Check(model_cls)) {
        // Reads the name from the type itself, so a metaclass's own attribute lookup is not run.
        model = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject *>(model_cls)));
    } else if (model_name && PyUnicode_Check(model_name)) {
        model = Ref::borrow(model_name); // %U reads its text, never calls __str__
    } else {
        // A model that is not a class and has no str name is described by its type, as in "(a
        // Factory model)".
        Ref of = Ref::steal(PyType_GetQualName(Py_TYPE(model_cls)));
        if (!of) return nullptr;
        model = Ref::steal(PyUnicode_FromFormat("(a %U model)", of.get()));
    }
    if (!model) return nullptr;
    const size_t n = plan.columns.size();
    return PyUnicode_FromFormat("<%U %U: %zu %s>", kind, model.get(), n,
                                n == 1 ? "column" : "columns");
}

} // namespace

void RowPlan::release_all() {
    // Finalisers run by the releases may reach this plan (through the garbage collector's
    // clearing of a cycle); they find it empty and unbound rather than half released.
    std::vector<ColumnEntry> dropped;
    // The swap empties the plan's columns without releasing any reference yet; the releases wait
    // until the binding is moved out and the flags are reset.
    dropped.swap(columns);
    Ref binding[] = {VELMORA_MOVE_REFS(VELMORA_ROW_BINDING_REFS)};
    new_is_object_new = false;
    // These are the values for a plan without columns. add_column() only ands into them, so a
    // stale false would outlive the columns that caused it.
    attrs_exact_str = true;
    attrs_unique = true;
    keys_exact_str = true;
    all_stored_as_read = true;
    dropped.clear();
    for (Ref &r : binding)
        r.reset();
}

RowPlan::~RowPlan() { release_all(); }

// How the binding takes add()'s parameters, in order (see bind/argument_errors.h).
constexpr ParamSpec kAddParams[] = {
    {"key", ArgKind::OBJECT, false, true},
    {"attr", ArgKind::OBJECT, false, true},
    {"code", ArgKind::INT32, false, true},
    {"flags", ArgKind::INT32, false, true},
};

void init_row_plan(nb::module_ &m) {
    const bool again = registered_before<RowPlan>();
    nb::class_<RowPlan> cls(m, "RowPlan", nb::type_slots(plan_slots<RowPlan>));
    if (again) return enter_registered_class(m, "RowPlan", cls);
    cls.def(nb::init<>());
    cls.def("set_model", &set_model, "model_cls"_a, "related_not_loaded"_a, "model_name"_a);
    cls.def("add", &add_column, "key"_a, "attr"_a, "code"_a, "flags"_a);
    name_refused_arguments(cls, "add", kAddParams, std::size(kAddParams));
    PlanMethods<RowPlan> methods{cls, PlanKind::ROWS, hydrate_rows, "rows"};
    methods.def_execute("Hydrate a list of row dicts. Returns None to fall back to Python.");
    cls.def("__len__", [](const RowPlan &plan) { return plan.columns.size(); });
    methods.def_repr(describe);
    methods.def_diagnostics(
        "Hydrate a batch as execute() does, and discard it. Returns None where execute() would "
        "return its result, or a Decline describing why it would return None.");
    cls.def(
        "check", [](RowPlan &plan) { return run_check(plan, check_row_plan); },
        "What execute() will decline on, raise on or ignore in the columns and the model "
        "binding, whatever the rows: a list of Finding, empty for a sound plan.");

    // Rows as database drivers return them.
    cls.def(
        "execute_tuples",
        [](RowPlan &plan, nb::handle rows, nb::handle columns) {
            PyObject *names = column_names(columns, "execute_tuples");
            return run_counted(plan.stats, [&] { return hydrate_tuples(plan, rows.ptr(), names); });
        },
        "rows"_a, "columns"_a.none() = nb::none(),
        "Hydrate a list of rows given as tuples or lists, item i being the value of column i in "
        "the order of add(), as execute() hydrates the same rows given as dicts. `columns`: the "
        "names of the row items (a list or tuple, such as [d[0] for d in cursor.description]); "
        "unless they are keys() in that order, the call declines (COLUMNS_MISMATCH). Returns None "
        "to fall back to Python.");
    cls.def(
        "explain_tuples",
        [](RowPlan &plan, nb::handle rows, nb::handle columns) {
            PyObject *names = column_names(columns, "explain_tuples");
            return run_explained(PlanKind::ROWS,
                                 [&] { return hydrate_tuples(plan, rows.ptr(), names); });
        },
        "rows"_a, "columns"_a.none() = nb::none(),
        "Hydrate a batch as execute_tuples() does, and discard it. Returns None where "
        "execute_tuples() would return its result, or a Decline describing why it would return "
        "None.");
    cls.def(
        "keys",
        [](const RowPlan &plan) -> nb::object {
            nb::list keys;
            for (const ColumnEntry &column : plan.columns)
                keys.append(nb::handle(column.key.get()));
            return std::move(keys);
        },
        "The columns' keys in the order of add(), which is the order execute_tuples() reads a "
        "row's items in: a new list.");
}

} // namespace velmora
