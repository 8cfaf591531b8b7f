#include "row_plan/hydrate.h"

#include "common/compat.h"
#include "common/decline_record.h"
#include "common/result_list.h"
#include "common/running.h"
#include "common/signals.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

namespace dr = decline_reason;

// The Python __init__ that calling `cls` runs, when calling it does nothing else: `cls` is a class
// whose metatype is exactly type (no metaclass __call__), that makes its instances with object's
// tp_new (no __new__ of its own) and initialises them through the slot that calls the __init__
// found on it, a Python function. Calling such a class makes the instance with object's tp_new
// and calls that __init__ with the instance and the arguments; the caller does the same, without
// packing the keyword arguments into a dict. Null (nothing set) for anything else, which is
// called as it is.
PyObject *plain_class_init([[maybe_unused]] PyObject *cls) {
#if VELMORA_FAST_PLACEHOLDER_INIT
    if (!Py_IS_TYPE(cls, &PyType_Type)) return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new) return nullptr;
    // Interned once; without it (no memory at the first wrap) every class is called as it is.
    static PyObject *const name = [] {
        PyObject *interned = PyUnicode_InternFromString("__init__");
        if (!interned) PyErr_Clear();
        return interned;
    }();
    // The slot a Python __init__ gives every class, read from a class of the standard library
    // that has one: uuid.UUID.
    static const initproc python_init = [] {
        auto *probe = reinterpret_cast<PyTypeObject *>(type_cache().uuid_type);
        PyObject *init = name ? compat::type_lookup(probe, name) : nullptr;
        return init && PyFunction_Check(init) ? probe->tp_init : nullptr;
    }();
    if (!name || !python_init || type->tp_init != python_init) return nullptr;
    PyObject *init = compat::type_lookup(type, name); // borrowed; sets no exception
    return init && PyFunction_Check(init) ? init : nullptr;
#else
    return nullptr;
#endif
}

// Per-call state shared by every wrap of the batch.
struct Wrapper {
    const RowPlan &plan;
    PyObject *no_args; // an empty tuple
    Ref kwargs;  // created at the first wrap that calls the placeholder itself, reused afterwards
    Ref kwnames; // ("field_name", "owner_model_name"), at the first wrap that constructs a class

    // What the placeholder returned, or ERROR with its exception (or the failure to call it).
    Coerced wrap(const ColumnEntry &column, Ref value) {
        const TypeCache &tc = type_cache();
        PyObject *placeholder = plan.related_not_loaded.get();
        if (PyObject *init = plain_class_init(placeholder))
            return Coerced::of_call(construct(placeholder, init, column, value.get()));
        if (!kwargs) {
            kwargs = Ref::steal(PyDict_New());
            if (!kwargs) return Coerced::raised();
        }
        if (PyDict_SetItem(kwargs.get(), tc.name_field_name, column.attr.get()) < 0 ||
            PyDict_SetItem(kwargs.get(), tc.name_owner_model_name, plan.model_name.get()) < 0)
            return Coerced::raised();
        Ref args = Ref::steal(PyTuple_Pack(1, value.get()));
        if (!args) return Coerced::raised();
        value.reset();
        return Coerced::of_call(PyObject_Call(placeholder, args.get(), kwargs.get()));
    }

    // What calling the class `cls` does when plain_class_init(cls) gave `init`: a new instance
    // from object's tp_new (which allocates it, prepares its attribute storage and refuses an
    // abstract class, as it does for any call), then
    // init(instance, value, field_name=..., owner_model_name=...), which must return None. Null
    // with the exception set when any of it fails.
    PyObject *construct(PyObject *cls, PyObject *init, const ColumnEntry &column, PyObject *value) {
        if (!kwnames) {
            const TypeCache &tc = type_cache();
            kwnames = Ref::steal(PyTuple_Pack(2, tc.name_field_name, tc.name_owner_model_name));
            if (!kwnames) return nullptr;
        }
        // The call of a class enters one level of C recursion, as calling it would.
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        auto *type = reinterpret_cast<PyTypeObject *>(cls);
        // __init__ may rebind or delete itself while it runs: the call holds it.
        Ref held_init = Ref::borrow(init);
        Ref instance = Ref::steal(PyBaseObject_Type.tp_new(type, no_args, nullptr));
        if (instance) {
            PyObject *stack[] = {nullptr, instance.get(), value, column.attr.get(),
                                 plan.model_name.get()};
            Ref result = Ref::steal(PyObject_Vectorcall(
                init, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
            if (!result) {
                instance.reset();
            } else if (result.get() != Py_None) {
                PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                             Py_TYPE(result.get())->tp_name);
                instance.reset();
            }
        }
        Py_LeaveRecursiveCall();
        return instance.release();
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
    bool direct([[maybe_unused]] PyTypeObject *type) {
#if VELMORA_FAST_ORIGINAL_VALUES_STORE
        if (type == type_ && compat::version_tag(type) == tag_ && tag_ != 0) return direct_;
        type_ = type;
        direct_ = type->tp_setattro == PyObject_GenericSetAttr &&
                  !compat::type_lookup(type, type_cache().name_original_values);
        // The lookup assigns a tag where the type can have one; without one, ask every row.
        tag_ = compat::version_tag(type);
        return direct_;
#else
        return false;
#endif
    }

#if VELMORA_FAST_ORIGINAL_VALUES_STORE
private:
    PyTypeObject *type_ = nullptr;
    unsigned int tag_ = 0;
    bool direct_ = false;
#endif
};

// Exact strs of the same text, compared as the dict's own lookup compares them: no code runs.
inline bool same_text(PyObject *a, PyObject *b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * static_cast<size_t>(kind)) == 0;
}

// What every row of one call shares.
struct BatchState {
    const RowPlan &plan;
    Wrapper wrapper;
    OriginalValuesStore store;
    PyObject *no_args; // an empty tuple, for object's tp_new
    // The values of the row being filled, column by column, while its snapshot is made at the
    // end: holding them keeps every stored value alive (no finaliser runs as a store replaces
    // one) and lets the snapshot be built from them.
    std::vector<Ref> values;
    // A dict row's values read in one pass (borrowed from the row, valid while no Python code
    // has run), and the key objects of the last row read that way: drivers hand every row the
    // same key objects, which then need no second compare.
    std::vector<PyObject *> raw;
    std::vector<Ref> seen_keys;
    // A list row's items, taken when its turn comes (the first items_taken slots): the values
    // the row held then.
    std::vector<Ref> items;
    Py_ssize_t items_taken = 0;
};

// How a row hands over column i's value: a borrowed reference, or null for a value the row does
// not have (a lookup that raised leaves its exception set). The per-row code is the same for every
// row shape; only this read differs. `in_order()`: the reads ran no Python code.
//
// A dict row whose keys are, in order, exact strs of the plan's keys' texts (one per column and
// nothing else) is read in one pass over the row: every lookup would find these very entries, by
// comparisons of exact strs only. Any other row, and any row once Python code may have run (which
// can change the row), is read by lookups, which hash and compare keys (a key that is not an
// exact str may do so in Python). The row's own storage is read either way: a subclass's
// __getitem__ and __missing__ are never called.
class DictRow {
public:
    DictRow(PyObject *row, BatchState &batch) : row_(row), batch_(batch) {
        in_order_ = read_in_order();
    }
    bool in_order() const { return in_order_; }
    PyObject *value(const ColumnEntry &column, Py_ssize_t i, bool python_ran) const {
        if (in_order_ && !python_ran) return batch_.raw[static_cast<size_t>(i)];
        return PyDict_GetItemWithError(row_, column.key.get());
    }

private:
    bool read_in_order() {
        const RowPlan &plan = batch_.plan;
        if (!plan.keys_exact_str ||
            PyDict_GET_SIZE(row_) != static_cast<Py_ssize_t>(batch_.raw.size()))
            return false;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        for (size_t i = 0; PyDict_Next(row_, &pos, &key, &value); ++i) {
            PyObject *want = plan.columns[i].key.get();
            if (key != want && key != batch_.seen_keys[i].get()) {
                if (!PyUnicode_CheckExact(key) || !same_text(key, want)) return false;
                batch_.seen_keys[i] = Ref::borrow(key);
            }
            batch_.raw[i] = value;
        }
        return true;
    }

    PyObject *row_;
    BatchState &batch_;
    bool in_order_ = false;
};
class TupleRow {
public:
    TupleRow(PyObject *row, BatchState &) : row_(row) {}
    bool in_order() const { return true; }
    PyObject *value(const ColumnEntry &, Py_ssize_t i, bool) const {
        return i < PyTuple_GET_SIZE(row_) ? PyTuple_GET_ITEM(row_, i) : nullptr;
    }

private:
    PyObject *row_;
};
// A list row is read as it was when its turn came, as dict(zip(keys, row)) would read it: Python
// code run before its first column or by an earlier one (the model's __new__, a conversion, the
// placeholder) may change the list, and the columns still see the values the row held. The items
// are taken before the instance is made (ListItems) and held, so no change frees one.
class ListItems {
public:
    // The caller has checked that the row has no more items than the batch's buffer has slots.
    ListItems(PyObject *row, std::vector<Ref> &items) : items_(items) {
        size_ = PyList_GET_SIZE(row);
        for (Py_ssize_t i = 0; i < size_; ++i)
            items_[static_cast<size_t>(i)] = Ref::borrow(PyList_GET_ITEM(row, i));
    }
    ~ListItems() {
        for (Py_ssize_t i = 0; i < size_; ++i)
            items_[static_cast<size_t>(i)].reset();
    }
    ListItems(const ListItems &) = delete;
    ListItems &operator=(const ListItems &) = delete;
    Py_ssize_t size() const { return size_; }

private:
    std::vector<Ref> &items_;
    Py_ssize_t size_ = 0;
};
class ListRow {
public:
    ListRow(PyObject *, BatchState &batch) : items_(batch.items), size_(batch.items_taken) {}
    bool in_order() const { return true; }
    PyObject *value(const ColumnEntry &, Py_ssize_t i, bool) const {
        return i < size_ ? items_[static_cast<size_t>(i)].get() : nullptr;
    }

private:
    const std::vector<Ref> &items_;
    Py_ssize_t size_;
};

// Releases the row's values on every path out of the row.
struct RowValues {
    std::vector<Ref> &values;
    bool kept;
    ~RowValues() {
        if (!kept) return;
        for (Ref &v : values)
            v.reset();
    }
};

// Whether `dict` holds exactly the snapshot of the row: each column's attribute object and value
// object, in column order, and nothing else. Reads an exact dict only, so no Python code runs.
bool holds_exactly(PyObject *dict, const RowPlan &plan, const std::vector<Ref> &values) {
    if (!plan.attrs_unique || PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(values.size()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    for (size_t i = 0; PyDict_Next(dict, &pos, &key, &value); ++i)
        if (key != plan.columns[i].attr.get() || value != values[i].get()) return false;
    return true;
}

// The snapshot of a row whose values are all stored: a copy of the instance dict when that dict is
// known to hold exactly them, else a dict built from them.
Coerced snapshot_of(PyObject *dict, bool copyable, const RowPlan &plan,
                    const std::vector<Ref> &values) {
    if (copyable) return Coerced::of_call(PyDict_Copy(dict));
    Ref snapshot = Ref::steal(PyDict_New());
    if (!snapshot) return Coerced::raised();
    for (size_t i = 0; i < values.size(); ++i)
        if (PyDict_SetItem(snapshot.get(), plan.columns[i].attr.get(), values[i].get()) < 0)
            return Coerced::declined_clearing(dr::STORE_REFUSED);
    return Coerced::ok(std::move(snapshot));
}

// Fills one instance from one row. DECLINE means the batch is not handled; ERROR must surface.
//
// What may be assumed about the instance at the end of the row is decided from what happened
// while it was filled, not from the plan alone: `python_ran` turns true at the first step that can
// run Python code (a lookup, a conversion's path, a placeholder, a store that may free what
// __new__ left in the dict). Such code can reach the instance (gc, or a __new__ that kept it) and
// change or replace its dict.
template <class Reader> Coerced hydrate_row(BatchState &batch, PyObject *row, RowFailure &failure) {
    const RowPlan &plan = batch.plan;
    Ref instance = Ref::steal(new_instance(plan, batch.no_args));
    if (!instance) return Coerced::raised();
    // A class's namespace must never be written behind the interpreter's back: its method
    // cache keeps borrowed pointers to the values we would replace. Python code cannot write
    // through a class's __dict__ either, so the framework's own path decides what happens.
    if (PyType_Check(instance.get())) return Coerced::declined(dr::MODEL_NOT_HANDLED);
    // The generic getter bypasses any __getattribute__ or __dict__ override of the model.
    Ref dict = Ref::steal(PyObject_GenericGetDict(instance.get(), nullptr));
    if (!dict) return Coerced::raised();

    // 1. Where the snapshot is made. With exact str attributes, storing into it runs no Python
    //    code, so it is made once the row is stored; otherwise each value goes into both as it
    //    comes, in the order the attributes' own code expects.
    const Reader reader(row, batch);
    const bool started_empty = PyDict_GET_SIZE(dict.get()) == 0;
    bool python_ran = !reader.in_order() || !started_empty || !plan.attrs_exact_str;
    Ref snapshot;
    if (!plan.attrs_exact_str) {
        snapshot = Ref::steal(PyDict_New());
        if (!snapshot) return Coerced::raised();
    }
    // A row that cannot run Python code at all (values stored as read, from a reader that runs
    // none, into an empty exact dict) is copied from the dict whatever its values; any other row
    // keeps them for its snapshot.
    const bool keep_values =
        python_ran || !plan.all_stored_as_read || !PyDict_CheckExact(dict.get());
    RowValues held_values{batch.values, keep_values};

    // 2. Each column: read, convert, wrap, store.
    Py_ssize_t index = 0;
    for (const ColumnEntry &column : plan.columns) {
        failure.column = &column;
        PyObject *raw = reader.value(column, index, python_ran);
        if (!raw) return Coerced::declined_clearing(dr::MISSING_KEY);
        Ref value;
        if (raw == Py_None || column.stored_as_read) {
            value = Ref::borrow(raw);
        } else {
            // Hold the raw value: Python code run by the conversion may remove it from the row.
            Ref held = Ref::borrow(raw);
            Hydrated converted = column.hydrate_value(held.get());
            python_ran = python_ran || converted.may_have_run_python;
            if (!converted.outcome.is_ok()) {
                if (explaining()) note_value(held.get());
                // However a conversion failed, the framework's path meets the same value.
                if (converted.outcome.result == CoerceResult::ERROR)
                    return Coerced::declined_clearing(dr::CONVERSION_RAISED);
                return std::move(converted.outcome);
            }
            value = std::move(converted.outcome.value);
            if (column.flags & column_flags::FK_WRAP) {
                python_ran = true;
                Coerced wrapped = batch.wrapper.wrap(column, std::move(value));
                if (!wrapped.is_ok()) {
                    if (explaining()) note_value(held.get());
                    return Coerced::declined_clearing(dr::PLACEHOLDER_RAISED);
                }
                value = std::move(wrapped.value);
            }
        }
        if (PyDict_SetItem(dict.get(), column.attr.get(), value.get()) < 0 ||
            (snapshot && PyDict_SetItem(snapshot.get(), column.attr.get(), value.get()) < 0))
            return Coerced::declined_clearing(dr::STORE_REFUSED);
        if (!snapshot && keep_values) batch.values[static_cast<size_t>(index)] = std::move(value);
        ++index;
    }
    failure.column = nullptr;

    // 3. The snapshot. The instance dict is copied only when it is exactly a dict (a subclass
    //    copies through its own methods) that started empty and holds exactly the row's values:
    //    known when no Python code ran, checked otherwise.
    if (!snapshot) {
        const bool copyable = PyDict_CheckExact(dict.get()) && started_empty &&
                              (!python_ran || holds_exactly(dict.get(), plan, batch.values));
        Coerced made = snapshot_of(dict.get(), copyable, plan, batch.values);
        if (!made.is_ok()) return made;
        snapshot = std::move(made.value);
    }

    // 4. _original_values, by ordinary attribute assignment or straight into the dict where that
    //    is what the assignment would do.
    PyObject *name = type_cache().name_original_values;
    if (batch.store.direct(Py_TYPE(instance.get()))) {
        // Python code run during the row may have given the instance another dict: the generic
        // store would write into that one.
        if (python_ran) {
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
        return hydrate_row<DictRow>(batch, row, failure);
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
        if (tuple) return hydrate_row<TupleRow>(batch, row, failure);
        const ListItems taken(row, batch.items);
        batch.items_taken = taken.size();
        return hydrate_row<ListRow>(batch, row, failure);
    }
};

// Whether the names a cursor gives its columns are the plan's keys, in the plan's order: OK, or
// DECLINE at the first place they differ. A name compares as a row's key would (the same object,
// the same text, or ==); a comparison that raises is a mismatch.
Status same_columns(const RowPlan &plan, PyObject *names) {
    const size_t width = plan.columns.size();
    auto size = [names] {
        return static_cast<size_t>(PyList_Check(names) ? PyList_GET_SIZE(names)
                                                       : PyTuple_GET_SIZE(names));
    };
    auto differ = [&](size_t at, PyObject *given) {
        if (explaining()) {
            if (given) note_value(given);
            if (at < width) note_row(-1, RowFailure{&plan.columns[at], nullptr});
        }
        return Status::declined_clearing(dr::COLUMNS_MISMATCH);
    };
    for (size_t i = 0; i < width; ++i) {
        // Read again at every step: a name's __eq__ may change the list.
        if (i >= size()) return differ(i, nullptr);
        Ref given = Ref::borrow(PyList_Check(names) ? PyList_GET_ITEM(names, i)
                                                    : PyTuple_GET_ITEM(names, i));
        PyObject *key = plan.columns[i].key.get();
        if (given.get() == key) continue;
        if (PyUnicode_CheckExact(given.get()) && PyUnicode_CheckExact(key)) {
            if (same_text(given.get(), key)) continue;
            return differ(i, given.get());
        }
        const int equal = PyObject_RichCompareBool(given.get(), key, Py_EQ);
        if (equal != 1) return differ(i, given.get());
    }
    if (size() != width) {
        Ref extra = Ref::borrow(PyList_Check(names) ? PyList_GET_ITEM(names, width)
                                                    : PyTuple_GET_ITEM(names, width));
        return differ(width, extra.get());
    }
    return Status::passed();
}

// The one row loop of both shapes. `names`: the cursor's names of the row items, or null.
template <class Rows> Coerced hydrate_batch(RowPlan &plan, PyObject *rows, PyObject *names) {
    RunningGuard<RowPlan> guard(plan);
    if (names) {
        Status same = same_columns(plan, names);
        if (!same.ok()) return same;
    }
    if (!PyList_CheckExact(rows)) {
        if (explaining()) note_value(rows);
        return Coerced::declined(dr::NOT_A_LIST);
    }

    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref result = list_of_none(n);
    if (!result) return Coerced::raised();

    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Coerced::raised();
    const size_t width = plan.columns.size();
    BatchState batch{plan,
                     Wrapper{plan, no_args.get(), Ref(), Ref()},
                     OriginalValuesStore(),
                     no_args.get(),
                     std::vector<Ref>(width),
                     std::vector<PyObject *>(width),
                     std::vector<Ref>(width),
                     std::vector<Ref>(width),
                     0};
    // A list changed by a callback is reported at the row whose callbacks ran last.
    auto changed = [](Py_ssize_t during) {
        if (explaining()) note_row(during);
        return Coerced::declined(dr::CONTAINER_CHANGED);
    };
    // A row costs a step per column: a wide row takes as long as many narrow ones.
    const auto row_steps = static_cast<int32_t>(std::clamp<size_t>(width, 1, kSignalPollSteps));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!poll_signals(row_steps)) return Coerced::raised();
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

Coerced hydrate_rows(RowPlan &plan, PyObject *rows) {
    return hydrate_batch<DictRows>(plan, rows, nullptr);
}

Coerced hydrate_tuples(RowPlan &plan, PyObject *rows, PyObject *names) {
    return hydrate_batch<TupleRows>(plan, rows, names);
}

} // namespace velmora
