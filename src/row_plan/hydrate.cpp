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

// How a row hands over column i's value: a borrowed reference, or null for a value the row does
// not have (a lookup that raised leaves its exception set). The per-row code is the same for every
// row shape; only this read differs.
struct DictRow {
    PyObject *row;
    // The row's own storage: a subclass's __getitem__ and __missing__ are never called.
    PyObject *value(const ColumnEntry &column, Py_ssize_t) const {
        return PyDict_GetItemWithError(row, column.key.get());
    }
};
struct TupleRow {
    PyObject *row;
    PyObject *value(const ColumnEntry &, Py_ssize_t i) const {
        return i < PyTuple_GET_SIZE(row) ? PyTuple_GET_ITEM(row, i) : nullptr;
    }
};
struct ListRow {
    PyObject *row;
    // The size is read again for every value: Python code run by an earlier column may have
    // shortened the list.
    PyObject *value(const ColumnEntry &, Py_ssize_t i) const {
        return i < PyList_GET_SIZE(row) ? PyList_GET_ITEM(row, i) : nullptr;
    }
};

// What every row of one call shares.
struct BatchState {
    const RowPlan &plan;
    Wrapper wrapper;
    OriginalValuesStore store;
    PyObject *no_args; // an empty tuple, for object's tp_new
};

// Fills one instance from one row. DECLINE means the batch is not handled; ERROR must surface.
template <class Reader>
Coerced hydrate_row(BatchState &batch, const Reader &reader, RowFailure &failure) {
    const RowPlan &plan = batch.plan;
    Wrapper &wrapper = batch.wrapper;
    PyObject *no_args = batch.no_args;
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

    Py_ssize_t index = 0;
    for (const ColumnEntry &column : plan.columns) {
        failure.column = &column;
        PyObject *raw = reader.value(column, index++);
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
    if (batch.store.direct(Py_TYPE(instance.get()))) {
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

// The two row shapes a call accepts: dicts read by key (execute), or tuples and lists read by
// position (execute_tuples). Each says which rows it takes, how a row is hydrated, and the names
// of its two methods for the message of an unbound plan.
struct DictRows {
    static constexpr Reason not_a_row = dr::NOT_A_DICT;
    static constexpr const char *unbound[2] = {
        "RowPlan.execute() needs a model: call set_model() first",
        "RowPlan.explain() needs a model: call set_model() first"};
    static bool accepts(PyObject *row) { return PyDict_Check(row); }
    static Coerced hydrate(BatchState &batch, PyObject *row, RowFailure &failure) {
        return hydrate_row(batch, DictRow{row}, failure);
    }
};

struct TupleRows {
    // A row of another shape is as unusable as a row that is not a dict is to execute().
    static constexpr Reason not_a_row = dr::NOT_A_DICT;
    static constexpr const char *unbound[2] = {
        "RowPlan.execute_tuples() needs a model: call set_model() first",
        "RowPlan.explain_tuples() needs a model: call set_model() first"};
    static bool accepts(PyObject *row) { return PyTuple_CheckExact(row) || PyList_CheckExact(row); }
    static Coerced hydrate(BatchState &batch, PyObject *row, RowFailure &failure) {
        // A short row lacks the values of its last columns, which decline where the dict path
        // misses their keys. A long row holds values that no column reads: the query and the
        // plan disagree, so the row is not hydrated at all.
        const bool tuple = PyTuple_CheckExact(row);
        const Py_ssize_t size = tuple ? PyTuple_GET_SIZE(row) : PyList_GET_SIZE(row);
        if (size > static_cast<Py_ssize_t>(batch.plan.columns.size())) {
            if (explaining()) note_value(row);
            return Coerced::declined(dr::MISSING_KEY);
        }
        return tuple ? hydrate_row(batch, TupleRow{row}, failure)
                     : hydrate_row(batch, ListRow{row}, failure);
    }
};

// The one row loop of both shapes.
template <class Rows> Coerced hydrate_batch(RowPlan &plan, PyObject *rows) {
    if (!PyList_CheckExact(rows)) {
        if (explaining()) note_value(rows);
        return Coerced::declined(dr::NOT_A_LIST);
    }
    RunningGuard<RowPlan> guard(plan);

    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result = list_of_none(n);
    if (!result) return Coerced::raised();

    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Coerced::raised();
    BatchState batch{plan, Wrapper{plan, Ref()}, OriginalValuesStore(), no_args.get()};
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
        if (!Rows::accepts(row.get())) {
            if (explaining()) {
                note_value(row.get());
                note_row(i);
            }
            return Coerced::declined(Rows::not_a_row);
        }
        if (!plan.model_new) {
            PyErr_SetString(PyExc_SystemError, Rows::unbound[explaining() ? 1 : 0]);
            return Coerced::raised();
        }
        RowFailure failure;
        Coerced built = Rows::hydrate(batch, row.get(), failure);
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

} // namespace

Coerced hydrate_rows(RowPlan &plan, PyObject *rows) { return hydrate_batch<DictRows>(plan, rows); }

Coerced hydrate_tuples(RowPlan &plan, PyObject *rows) {
    return hydrate_batch<TupleRows>(plan, rows);
}

} // namespace velmora
