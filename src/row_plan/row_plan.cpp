#include "row_plan/row_plan.h"

#include "module/constants.h"
#include "module/module.h"
#include "module/registered_class.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

namespace {

void refuse_while_running(const RowPlan &plan, const char *what) {
    if (plan.running)
        throw nb::builtin_exception(nb::exception_type::runtime_error, what);
}

// Takes the new reference before the old one is released, so rebinding the same object is safe.
void replace(Ref &slot, PyObject *value) { slot = Ref::borrow(value); }

void intern_into(Ref &slot, const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    slot = Ref::steal(s);
}

void set_model(RowPlan &plan, nb::handle model_cls, nb::handle related_not_loaded,
               nb::handle model_name) {
    refuse_while_running(plan, "RowPlan.set_model() called while the plan is executing");
    replace(plan.model_cls, model_cls.ptr());
    replace(plan.related_not_loaded, related_not_loaded.ptr());
    replace(plan.model_name, model_name.ptr());
    // Until the lookup succeeds the plan has no constructor, so execute() refuses to run.
    plan.model_new.reset();
    plan.new_is_object_new = false;
    PyObject *new_fn = PyObject_GetAttrString(plan.model_cls.get(), "__new__");
    if (!new_fn) throw nb::python_error();
    Ref looked_up = Ref::steal(new_fn);
    PyObject *object_new =
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__");
    if (!object_new) throw nb::python_error();
    const bool is_object_new = looked_up.get() == object_new;
    Py_DECREF(object_new);
    intern_into(plan.original_values_attr, "_original_values");
    intern_into(plan.field_name_kw, "field_name");
    intern_into(plan.owner_model_name_kw, "owner_model_name");
    plan.model_new = std::move(looked_up);
    plan.new_is_object_new = is_object_new;
}

void add_column(RowPlan &plan, nb::handle key, nb::handle attr, int32_t code, int32_t flags) {
    refuse_while_running(plan, "RowPlan.add() called while the plan is executing");
    ColumnEntry e;
    e.key = Ref::borrow(key.ptr());
    e.attr = Ref::borrow(attr.ptr());
    e.code = static_cast<uint8_t>(code);
    e.flags = static_cast<uint8_t>(flags);
    plan.columns.push_back(std::move(e));
}

} // namespace

void RowPlan::release_all() {
    // Finalisers run by the releases may reach this plan (through the garbage collector's
    // clearing of a cycle); they find it empty and unbound rather than half released.
    std::vector<ColumnEntry> dropped;
    dropped.swap(columns);
    Ref refs[] = {std::move(model_cls),          std::move(model_new),
                  std::move(related_not_loaded), std::move(model_name),
                  std::move(original_values_attr), std::move(field_name_kw),
                  std::move(owner_model_name_kw)};
    new_is_object_new = false;
    for (ColumnEntry &e : dropped) {
        e.key.reset();
        e.attr.reset();
    }
    for (Ref &r : refs) r.reset();
}

RowPlan::~RowPlan() { release_all(); }

namespace {

// A model class commonly keeps its own plan (plan -> class -> plan): the garbage collector must
// see the plan's references to break such cycles.
int row_plan_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const RowPlan &plan = *nb::inst_ptr<RowPlan>(self);
    for (const ColumnEntry &e : plan.columns) {
        Py_VISIT(e.key.get());
        Py_VISIT(e.attr.get());
    }
    Py_VISIT(plan.model_cls.get());
    Py_VISIT(plan.model_new.get());
    Py_VISIT(plan.related_not_loaded.get());
    Py_VISIT(plan.model_name.get());
    return 0;
}

int row_plan_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<RowPlan>(self)->release_all();
    return 0;
}

PyType_Slot row_plan_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(row_plan_traverse)},
                                {Py_tp_clear, reinterpret_cast<void *>(row_plan_clear)},
                                {0, nullptr}};

} // namespace

void init_row_plan(nb::module_ &m) {
    add_constant_group(m, "ColumnFlags", "Per-column flag bits for RowPlan.",
                       {{"FK_WRAP", 1}, {"NULLABLE", 2}});

    const bool again = registered_before<RowPlan>();
    nb::class_<RowPlan> cls(m, "RowPlan", nb::type_slots(row_plan_slots),
                            "Compiled hydration plan: turns a list of row dicts into model "
                            "instances.\nexecute() returns the list of instances, or None to "
                            "fall back to Python.");
    if (again) return enter_registered_class(m, "RowPlan", cls);
    cls.def(nb::init<>());
    cls.def("set_model", &set_model, "model_cls"_a, "related_not_loaded"_a, "model_name"_a);
    cls.def("add", &add_column, "key"_a, "attr"_a, "code"_a, "flags"_a);
    cls.def(
        "execute",
        [](RowPlan &plan, nb::handle rows) {
            return to_python(hydrate_rows(plan, rows.ptr()));
        },
        "rows"_a, "Hydrate a list of row dicts. Returns None to fall back to Python.");
    cls.def("__len__", [](const RowPlan &plan) { return plan.columns.size(); });
    // "<RowPlan Book: 4 columns>". Names are read from the type objects themselves, never looked
    // up as attributes, so no Python code runs (a metaclass's __qualname__ property, say).
    cls.def("__repr__", [](nb::handle_t<RowPlan> self) {
        Ref kind = Ref::steal(PyType_GetQualName(Py_TYPE(self.ptr())));
        if (!kind) throw nb::python_error();
        PyObject *text = nullptr;
        if (!nb::inst_ready(self)) {
            // Made by __new__ alone: there is no plan to describe yet.
            text = PyUnicode_FromFormat("<%U (not initialised)>", kind.get());
        } else {
            const RowPlan &plan = *nb::inst_ptr<RowPlan>(self);
            PyObject *model_cls = plan.model_cls.get();
            PyObject *model_name = plan.model_name.get();
            Ref model;
            if (!plan.model_new || !model_cls) {
                // Never bound, bound by a set_model() that failed, or cleared by the collector.
                model = Ref::steal(PyUnicode_FromString("(unbound)"));
            } else if (PyType_Check(model_cls)) {
                model = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject *>(model_cls)));
            } else if (model_name && PyUnicode_Check(model_name)) {
                model = Ref::borrow(model_name); // %U reads its text, never calls __str__
            } else {
                Ref of = Ref::steal(PyType_GetQualName(Py_TYPE(model_cls)));
                if (!of) throw nb::python_error();
                model = Ref::steal(PyUnicode_FromFormat("(a %U model)", of.get()));
            }
            if (!model) throw nb::python_error();
            const size_t n = plan.columns.size();
            text = PyUnicode_FromFormat("<%U %U: %zu %s>", kind.get(), model.get(), n,
                                        n == 1 ? "column" : "columns");
        }
        if (!text) throw nb::python_error();
        return nb::steal<nb::str>(text);
    });
}

} // namespace velmora
