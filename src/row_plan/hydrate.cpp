#include "row_plan/hydrate.h"

#include "common/decline_record.h"
#include "common/result_list.h"
#include "common/running.h"
#include "common/signals.h"

namespace velmora {

namespace {

namespace dr = decline_reason;

// Per-call state shared by every wrap of the batch.
struct Wrapper {
    const RowPlan &plan;
    Ref kwargs; // created at the first wrap, reused afterwards

    // A new reference to what the placeholder returned, or null (exception possibly set).
    PyObject *wrap(const ColumnEntry &column, Ref value) {
        const TypeCache &tc = type_cache();
        if (!kwargs) {
            kwargs = Ref::steal(PyDict_New());
            if (!kwargs) return nullptr;
        }
        if (PyDict_SetItem(kwargs.get(), tc.name_field_name, column.attr.get()) < 0 ||
            PyDict_SetItem(kwargs.get(), tc.name_owner_model_name, plan.model_name.get()) < 0)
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

// Where a row declined, for an explanation: the column (if any) and the value it held.
struct RowFailure {
    const ColumnEntry *column = nullptr;
    PyObject *value = nullptr; // borrowed, and only read while the row is held
};

// Whether _original_values can go straight into an instance's dict: exactly what the generic
// attribute store does when the type uses it and nothing on the MRO claims the name. Decided
// once per type and kept while the type's version tag, which changes with any attribute of the
// type or its bases, stays the same.
class OriginalValuesStore {
public:
    bool direct(PyTypeObject *type) {
        if (type == type_ && type->tp_version_tag == tag_ && tag_ != 0) return direct_;
        type_ = type;
        direct_ = type->tp_setattro == PyObject_GenericSetAttr &&
                  !_PyType_Lookup(type, type_cache().name_original_values);
        // The lookup assigns a tag where the type can have one; without one, ask every row.
        tag_ = type->tp_version_tag;
        return direct_;
    }

private:
    PyTypeObject *type_ = nullptr;
    unsigned int tag_ = 0;
    bool direct_ = false;
};

// Fills one instance from one row. DECLINE means the batch is not handled; ERROR must surface.
Coerced hydrate_row(const RowPlan &plan, Wrapper &wrapper, OriginalValuesStore &store,
                    PyObject *row, PyObject *no_args, RowFailure &failure) {
    Ref instance = Ref::steal(new_instance(plan, no_args));
    if (!instance) return Coerced::raised();
    // A class's namespace must never be written behind the interpreter's back: its method
    // cache keeps borrowed pointers to the values we would replace. Python code cannot write
    // through a class's __dict__ either, so the framework's own path decides what happens.
    if (PyType_Check(instance.get())) return Coerced::declined(dr::MODEL_NOT_HANDLED);
    // The generic getter bypasses any __getattribute__ or __dict__ override of the model.
    Ref dict = Ref::steal(PyObject_GenericGetDict(instance.get(), nullptr));
    if (!dict) return Coerced::raised();
    // With no Python code run while the row is stored, the instance dict ends up holding exactly
    // the columns, so the snapshot is a copy of it, made once at the end. Otherwise each value is
    // stored in both as it comes.
    const bool copy_snapshot = plan.impure_columns == 0 && PyDict_GET_SIZE(dict.get()) == 0;
    Ref snapshot;
    if (!copy_snapshot) {
        snapshot = Ref::steal(PyDict_New());
        if (!snapshot) return Coerced::raised();
    }

    for (const ColumnEntry &column : plan.columns) {
        failure.column = &column;
        // The row's own storage: a subclass's __getitem__ and __missing__ are never called.
        PyObject *raw = PyDict_GetItemWithError(row, column.key.get());
        if (!raw) return Coerced::declined_clearing(dr::MISSING_KEY);
        Ref value;
        if (raw == Py_None || column.stored_as_read) {
            value = Ref::borrow(raw);
        } else {
            // Hold the raw value: Python code run by the conversion may remove it from the row.
            Ref held = Ref::borrow(raw);
            Coerced converted = column.hydrate_value(held.get());
            if (!converted.is_ok()) {
                if (explaining()) note_value(held.get());
                // However a conversion failed, the framework's path meets the same value.
                if (converted.result == CoerceResult::ERROR)
                    return Coerced::declined_clearing(dr::CONVERSION_RAISED);
                return converted;
            }
            value = std::move(converted.value);
            if (column.flags & column_flags::FK_WRAP) {
                value = Ref::steal(wrapper.wrap(column, std::move(value)));
                if (!value) {
                    if (explaining()) note_value(held.get());
                    return Coerced::declined_clearing(dr::PLACEHOLDER_RAISED);
                }
            }
        }
        if (PyDict_SetItem(dict.get(), column.attr.get(), value.get()) < 0 ||
            (!copy_snapshot && PyDict_SetItem(snapshot.get(), column.attr.get(), value.get()) < 0))
            return Coerced::declined_clearing(dr::STORE_REFUSED);
    }
    failure.column = nullptr;
    if (copy_snapshot) {
        snapshot = Ref::steal(PyDict_Copy(dict.get()));
        if (!snapshot) return Coerced::raised();
    }
    PyObject *name = type_cache().name_original_values;
    if (store.direct(Py_TYPE(instance.get()))) {
        // Python code run during the row may have given the instance another dict: the generic
        // store would write into that one.
        if (plan.impure_columns != 0) {
            Ref current = Ref::steal(PyObject_GenericGetDict(instance.get(), nullptr));
            if (!current) return Coerced::declined_clearing(dr::ORIGINAL_VALUES_REFUSED);
            if (current.get() != dict.get()) dict = std::move(current);
        }
        if (PyDict_SetItem(dict.get(), name, snapshot.get()) < 0)
            return Coerced::declined_clearing(dr::ORIGINAL_VALUES_REFUSED);
    } else if (PyObject_SetAttr(instance.get(), name, snapshot.get()) < 0) {
        return Coerced::declined_clearing(dr::ORIGINAL_VALUES_REFUSED);
    }
    return Coerced::ok(std::move(instance));
}

void note_row(Py_ssize_t index, const RowFailure &failure = RowFailure()) {
    DeclineRecord *rec = active_record();
    if (!rec) return;
    rec->row = index;
    if (failure.column) {
        rec->column_key = Ref::borrow(failure.column->key.get());
        rec->column_attr = Ref::borrow(failure.column->attr.get());
        rec->code = failure.column->code;
    }
}

} // namespace

Coerced hydrate_rows(RowPlan &plan, PyObject *rows) {
    if (!PyList_CheckExact(rows)) {
        if (explaining()) note_value(rows);
        return Coerced::declined(dr::NOT_A_LIST);
    }
    RunningGuard<RowPlan> guard(plan);

    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result = list_of_none(n);
    if (!result) return Coerced::raised();

    Wrapper wrapper{plan, Ref()};
    OriginalValuesStore store;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Coerced::raised();
    // A list changed by a callback is reported at the row whose callbacks ran last.
    auto changed = [](Py_ssize_t during) {
        if (explaining()) note_row(during);
        return Coerced::declined(dr::CONTAINER_CHANGED);
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Before the checks below: what runs during the poll may change the list too.
        if (!poll_signals()) return Coerced::raised();
        // Callbacks may shrink the list; a batch that changed under us is not handled.
        if (PyList_GET_SIZE(rows) < n) return changed(i - 1);
        // Hold the row: a callback may drop the list's reference to it.
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, i));
        if (!PyDict_Check(row.get())) {
            if (explaining()) {
                note_value(row.get());
                note_row(i);
            }
            return Coerced::declined(dr::NOT_A_DICT);
        }
        if (!plan.model_new) {
            PyErr_SetString(PyExc_SystemError,
                            "RowPlan.execute() needs a model: call set_model() first");
            return Coerced::raised();
        }
        RowFailure failure;
        Coerced built = hydrate_row(plan, wrapper, store, row.get(), no_args.get(), failure);
        if (!built.is_ok()) {
            if (built.result == CoerceResult::DECLINE) note_row(i, failure);
            return built;
        }
        // A callback that reached the result list may have resized it.
        if (PyList_GET_SIZE(result.get()) != n) return changed(i);
        Ref old = Ref::steal(PyList_GET_ITEM(result.get(), i));
        PyList_SET_ITEM(result.get(), i, built.value.release());
    }
    if (PyList_GET_SIZE(rows) < n) return changed(n - 1);
    return Coerced::ok(std::move(result));
}

} // namespace velmora
