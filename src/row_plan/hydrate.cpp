#include "row_plan/row_plan.h"

#include "common/running.h"
#include "common/signals.h"
#include "convert/convert.h"

namespace velmora {

namespace {

// Content failures end the batch without an exception: the caller hydrates it in Python.
Coerced not_handled() { return Coerced::fallback(); }

// Per-call state shared by every wrap of the batch.
struct Wrapper {
    const RowPlan &plan;
    Ref kwargs; // created at the first wrap, reused afterwards

    // A new reference to what the placeholder returned, or null (exception possibly set).
    PyObject *wrap(const ColumnEntry &column, Ref value) {
        if (!kwargs) {
            kwargs = Ref::steal(PyDict_New());
            if (!kwargs) return nullptr;
        }
        if (PyDict_SetItem(kwargs.get(), plan.field_name_kw.get(), column.attr.get()) < 0 ||
            PyDict_SetItem(kwargs.get(), plan.owner_model_name_kw.get(), plan.model_name.get()) <
                0)
            return nullptr;
        Ref args = Ref::steal(PyTuple_Pack(1, value.get()));
        if (!args) return nullptr;
        value.reset();
        return PyObject_Call(plan.related_not_loaded.get(), args.get(), kwargs.get());
    }
};

// model_new(model_cls). When model_new is object.__new__ and the class still allocates with
// object's tp_new, that call passes every check of object.__new__ and ends in object's tp_new
// with no arguments; calling it directly saves building and slicing an argument tuple per row.
PyObject *new_instance(const RowPlan &plan, PyObject *no_args) {
    PyObject *cls = plan.model_cls.get();
    if (plan.new_is_object_new && PyType_Check(cls)) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls);
        if (type->tp_new == PyBaseObject_Type.tp_new)
            return PyBaseObject_Type.tp_new(type, no_args, nullptr);
    }
    return PyObject_CallOneArg(plan.model_new.get(), cls);
}

// Fills one instance from one row. DECLINE means the batch is not handled; ERROR must surface.
Coerced hydrate_row(const RowPlan &plan, Wrapper &wrapper, PyObject *row, PyObject *no_args) {
    Ref instance = Ref::steal(new_instance(plan, no_args));
    if (!instance) return Coerced::error();
    // A class's namespace must never be written behind the interpreter's back: its method
    // cache keeps borrowed pointers to the values we would replace. Python code cannot write
    // through a class's __dict__ either, so the framework's own path decides what happens.
    if (PyType_Check(instance.get())) return not_handled();
    // The generic getter bypasses any __getattribute__ or __dict__ override of the model.
    Ref dict = Ref::steal(PyObject_GenericGetDict(instance.get(), nullptr));
    if (!dict) return Coerced::error();
    Ref snapshot = Ref::steal(PyDict_New());
    if (!snapshot) return Coerced::error();

    for (const ColumnEntry &column : plan.columns) {
        // The row's own storage: a subclass's __getitem__ and __missing__ are never called.
        PyObject *raw = PyDict_GetItemWithError(row, column.key.get());
        if (!raw) return not_handled();
        Ref value;
        if (raw == Py_None) {
            value = Ref::borrow(Py_None);
        } else {
            // Hold the raw value: Python code run by the conversion may remove it from the row.
            Ref held = Ref::borrow(raw);
            Coerced converted = hydrate_value(column.code, held.get());
            if (!converted.is_ok()) return not_handled();
            value = std::move(converted.value);
            if (column.flags & column_flags::FK_WRAP) {
                value = Ref::steal(wrapper.wrap(column, std::move(value)));
                if (!value) return not_handled();
            }
        }
        if (PyDict_SetItem(dict.get(), column.attr.get(), value.get()) < 0 ||
            PyDict_SetItem(snapshot.get(), column.attr.get(), value.get()) < 0)
            return not_handled();
    }
    if (PyObject_SetAttr(instance.get(), plan.original_values_attr.get(), snapshot.get()) < 0)
        return not_handled();
    return Coerced::ok(std::move(instance));
}

} // namespace

Coerced hydrate_rows(RowPlan &plan, PyObject *rows) {
    if (!PyList_CheckExact(rows)) return Coerced::decline();
    RunningGuard<RowPlan> guard(plan);

    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result = Ref::steal(PyList_New(n));
    if (!result) return Coerced::error();
    // Fill every slot before any callback runs: gc.get_objects() can hand this list to Python.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(result.get(), i, Py_NewRef(Py_None));

    Wrapper wrapper{plan, Ref()};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Coerced::error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Before the checks below: what runs during the poll may change the list too.
        if (!poll_signals()) return Coerced::error();
        // Callbacks may shrink the list; a batch that changed under us is not handled.
        if (PyList_GET_SIZE(rows) < n) return not_handled();
        // Hold the row: a callback may drop the list's reference to it.
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, i));
        if (!PyDict_Check(row.get())) return not_handled();
        if (!plan.model_new || !plan.original_values_attr) {
            PyErr_SetString(PyExc_SystemError,
                            "RowPlan.execute() needs a model: call set_model() first");
            return Coerced::error();
        }
        Coerced built = hydrate_row(plan, wrapper, row.get(), no_args.get());
        if (!built.is_ok()) return built;
        // A callback that reached the result list may have resized it.
        if (PyList_GET_SIZE(result.get()) != n) return not_handled();
        PyObject *old = PyList_GET_ITEM(result.get(), i);
        PyList_SET_ITEM(result.get(), i, built.value.release());
        Py_DECREF(old);
    }
    if (PyList_GET_SIZE(rows) < n) return not_handled();
    return Coerced::ok(std::move(result));
}

} // namespace velmora
