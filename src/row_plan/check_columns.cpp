/*
 * Predicts, without hydrating a row, what in a row plan would make execute raise, decline or
 * ignore a setting. check_row_plan marks the plan as running, checks the model binding, then each
 * column in plan order, and both steps append to one list of findings. The placeholder helpers
 * answer with a reason as text; an empty string means either that the call fits or that this
 * cannot be told, so doubt yields no finding. Failed Python lookups go through drop_or_raise(),
 * and an exception still pending afterwards makes the whole check return false.
 */
#include "row_plan/check_columns.h"

#include "common/running.h"

#include <string>

namespace velmora {

namespace {

namespace dr = decline_reason;

// Other than None, because hydrate_row stores None before it converts or wraps: a column that
// holds only None still passes.
const char *const kEveryValue = "every batch with a value other than None in this column declines";

// An int attribute of a code object; -1 when it cannot be read.
long code_int(PyObject *code, const char *attribute) {
    Ref value = Ref::steal(PyObject_GetAttrString(code, attribute));
    const long n = value && PyLong_Check(value.get()) ? PyLong_AsLong(value.get()) : -1;
    // -1 stands for a failed lookup, a value that is not an int and a failed conversion alike, so
    // this also runs when no exception is set.
    if (n == -1) drop_or_raise();
    return n;
}

// Why a Python function cannot take the placeholder's call, fn(value, field_name=...,
// owner_model_name=...), with its first `skip` parameters bound already; empty when it can or
// when that cannot be told.
std::string refuses_call(PyObject *fn, long skip) {
    PyObject *code = PyFunction_GetCode(fn);
    const long flags = code_int(code, "co_flags"), argcount = code_int(code, "co_argcount"),
               posonly = code_int(code, "co_posonlyargcount"),
               kwonly = code_int(code, "co_kwonlyargcount");
    Ref names = Ref::steal(PyObject_GetAttrString(code, "co_varnames"));
    // name_at() reads the tuple without a bounds check, so it must cover every positional and
    // keyword-only parameter before the code below indexes it.
    if (flags < 0 || argcount < 0 || posonly < 0 || kwonly < 0 || !names ||
        !PyTuple_Check(names.get()) || PyTuple_GET_SIZE(names.get()) < argcount + kwonly) {
        drop_or_raise();
        return "";
    }
    const bool varargs = flags & CO_VARARGS, varkw = flags & CO_VARKEYWORDS;
    auto name_at = [&](long i) { return PyTuple_GET_ITEM(names.get(), i); };
    // co_varnames lists the positional parameters, then the keyword-only ones, then *args,
    // **kwargs and the locals. Stopping at argcount + kwonly keeps a local variable called
    // field_name from passing for a parameter.
    auto index_of = [&](const char *wanted) {
        for (long i = 0; i < argcount + kwonly; ++i)
            if (PyUnicode_CompareWithASCIIString(name_at(i), wanted) == 0) return i;
        return -1L;
    };
    // Index of the parameter that receives the value. For __init__(self, value) skip is 1 and
    // argcount 2, so it is 1; -1 means that only *args could take the value.
    const long value_at = argcount > skip ? skip : -1;
    if (value_at < 0 && !varargs) return "takes no positional argument for the value";
    const char *keywords[] = {"field_name", "owner_model_name"};
    long taken[2] = {-1, -1};
    for (int k = 0; k < 2; ++k) {
        const long i = index_of(keywords[k]);
        // A positional-only parameter after the value cannot be filled by keyword. For f(v,
        // field_name, /, **kw) the index 1 is below posonly 2, so the keyword goes to **kw, and
        // the loop below then reports field_name as left without an argument.
        if (i >= 0 && i >= posonly && i != value_at) {
            taken[k] = i;
        } else if (i >= 0 && i == value_at) {
            return std::string("would receive the value and the keyword ") + keywords[k] +
                   " in one parameter";
        } else if (!varkw) {
            return std::string("takes no keyword argument ") + keywords[k];
        }
    }
    PyObject *defaults = PyFunction_GetDefaults(fn);
    // Defaults belong to the last positional parameters: with argcount 4 and two defaults,
    // parameters 2 and 3 have one and first_default is 2.
    const long first_default =
        argcount - (defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0);
    PyObject *kwdefaults = PyFunction_GetKwDefaults(fn);
    // Whatever is filled by neither the value nor a keyword needs a default, or Python refuses the
    // call. Bound parameters are passed over by starting at skip.
    for (long i = skip; i < argcount + kwonly; ++i) {
        if (i == value_at || i == taken[0] || i == taken[1]) continue;
        if (i < argcount ? i >= first_default
                         : kwdefaults && PyDict_Check(kwdefaults) &&
                               PyDict_GetItemWithError(kwdefaults, name_at(i)))
            continue;
        // The dict lookup gives null both for a missing default and for a failed lookup; only the
        // pending exception tells them apart, and a failure must not be reported as a missing
        // default.
        if (PyErr_Occurred()) {
            drop_or_raise();
            return "";
        }
        return "has a parameter without default that gets no argument: " +
               shown(repr_text(name_at(i)));
    }
    return "";
}

// Why the placeholder cannot take the call; empty when it can or when that cannot be told.
std::string placeholder_refuses(PyObject *placeholder) {
    if (!PyCallable_Check(placeholder)) return "is not callable";
    if (PyFunction_Check(placeholder)) return refuses_call(placeholder, 0);
    // A bound method puts its instance in the first parameter, hence the skip of 1.
    if (PyMethod_Check(placeholder) && PyFunction_Check(PyMethod_GET_FUNCTION(placeholder)))
        return refuses_call(PyMethod_GET_FUNCTION(placeholder), 1);
    // A plain class: object.__new__, then its __init__.
    if (!PyType_CheckExact(placeholder)) return "";
    const TypeCache &tc = type_cache();
    Ref made_by = Ref::steal(PyObject_GetAttr(placeholder, tc.name_new));
    Ref init = Ref::steal(PyObject_GetAttrString(placeholder, "__init__"));
    if (!made_by || !init) {
        drop_or_raise();
        return "";
    }
    // A class with its own __new__ may accept or change the arguments there, so its __init__ alone
    // proves nothing.
    if (made_by.get() != tc.object_new) return "";
    if (PyFunction_Check(init.get())) return refuses_call(init.get(), 1);
    Ref object_init = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__init__"));
    if (!object_init) {
        drop_or_raise();
        return "";
    }
    // With neither __new__ nor __init__ overridden, object refuses extra arguments. Another
    // __init__ that is not a Python function has no code object to read, so no verdict is given.
    return init.get() == object_init.get() ? "takes no arguments (object's __init__)" : "";
}

// "legacy_placeholder()", "the class RelatedNotLoaded", or the object's type.
std::string callable_text(PyObject *o) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(o, "__qualname__"));
    if (!qualname || !PyUnicode_Check(qualname.get())) {
        drop_or_raise();
        return a_type(o);
    }
    const char *text = PyUnicode_AsUTF8(qualname.get());
    if (!text) {
        drop_or_raise();
        return a_type(o);
    }
    return PyType_Check(o) ? "the class " + std::string(text) : std::string(text) + "()";
}

// Reads the type's slot and runs no Python code. A list is caught; a tuple holding a list is not,
// since its hash fails only when computed.
bool unhashable(PyObject *o) { return Py_TYPE(o)->tp_hash == PyObject_HashNotImplemented; }

// Reports at most one finding: each problem returns at once, because the later questions assume
// that the earlier ones were settled.
void check_binding(const RowPlan &plan, std::vector<Finding> &out) {
    EntryCheck check(out, nullptr, -1, "", "model", true);
    if (!plan.model_new) {
        check.raises("model_cls", dr::MODEL_NOT_HANDLED,
                     "is not bound (set_model() never called, or it failed): execute raises "
                     "SystemError",
                     Scope::EVERY_CALL);
        return;
    }
    PyObject *cls = plan.model_cls.get();
    if (!PyType_Check(cls)) {
        // Its __new__ is then a type's constructor given an instance, which it refuses.
        if (PyCFunction_Check(plan.model_new.get()))
            check.raises("model_cls", dr::MODEL_NOT_HANDLED,
                         "is " + a_type(cls) +
                             " object, not a class: execute raises "
                             "TypeError",
                         Scope::EVERY_CALL);
        return;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    // Asked only for object.__new__, since another __new__ may return an instance of a different
    // type. The feature flag covers dicts that the interpreter manages itself instead of keeping
    // at a plain offset.
    if (plan.new_is_object_new && type->tp_dictoffset == 0 &&
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        check.raises("model_cls", dr::MODEL_NOT_HANDLED,
                     std::string(type->tp_name) +
                         " instances have no __dict__: execute raises AttributeError",
                     Scope::EVERY_CALL);
        return;
    }
    // Each row ends by storing _original_values on the instance: a property without a setter
    // refuses that store.
    Ref stored_by = Ref::steal(PyObject_GetAttr(cls, type_cache().name_original_values));
    // Usually the class has no such attribute and the store goes to the instance, so a failed
    // lookup is no finding.
    if (!stored_by) {
        drop_or_raise();
        return;
    }
    // Exactly property: a subclass may define its own __set__, and a missing fset would then prove
    // nothing.
    if (!Py_IS_TYPE(stored_by.get(), &PyProperty_Type)) return;
    Ref setter = Ref::steal(PyObject_GetAttrString(stored_by.get(), "fset"));
    if (!setter) {
        drop_or_raise();
        return;
    }
    if (setter.get() == Py_None)
        check.declines("model_cls", dr::ORIGINAL_VALUES_REFUSED,
                       std::string(type->tp_name) +
                           "._original_values is a property without a setter: every batch with "
                           "a row declines",
                       Scope::EVERY_CALL);
}

// Unlike the binding check this does not stop at the first problem, so one column can yield
// several findings.
void check_column(const RowPlan &plan, size_t index, std::vector<Finding> &out) {
    const ColumnEntry &column = plan.columns[index];
    const char *code = type_code_name(column.code);
    const std::string code_text = code ? std::string(code) : std::to_string(column.code);
    EntryCheck check(out, column.key.get(), static_cast<Py_ssize_t>(index), "",
                     "column " + shown(repr_text(column.key.get())) + " (" + code_text + ")",
                     false);
    // The plan keeps only the low byte: a given 257 is stored as 1, and -1 as 255. The checks
    // below judge the stored byte, not the given number.
    if (column.given_code < 0 || column.given_code > 255)
        check.ignored("code", dr::CODE_NOT_HANDLED,
                      std::to_string(column.given_code) +
                          " is outside 0 to 255: only its low 8 bits are kept, " +
                          std::to_string(column.code) + (code ? " (" + code_text + ")" : "") +
                          ", and the rest is ignored");
    if (column.given_flags < 0 || column.given_flags > 255)
        check.ignored("flags", dr::CONFIG_NOT_HANDLED,
                      std::to_string(column.given_flags) +
                          " is outside 0 to 255: only its low 8 bits are kept, " +
                          std::to_string(column.flags) + ", and the rest is ignored");
    if (!hydration_rule(column.code).handled)
        check.declines("code", dr::CODE_NOT_HANDLED,
                       (code ? code_text : code_text + " (no TypeCode)") +
                           " is not hydrated natively: " + kEveryValue);
    constexpr uint8_t known = column_flags::FK_WRAP | column_flags::NULLABLE;
    if (column.flags & ~known)
        check.ignored("flags", dr::CONFIG_NOT_HANDLED,
                      "bits " + std::to_string(column.flags & ~known) +
                          " name no ColumnFlags: ignored");
    if (unhashable(column.key.get()))
        check.declines("key", dr::MISSING_KEY,
                       "is " + a_type(column.key.get()) +
                           ", which cannot be looked up in a row: every batch with a row declines",
                       Scope::EVERY_CALL);
    // None does not help here: the attribute is hashed for every value stored, so the first row
    // already declines.
    if (unhashable(column.attr.get()))
        check.declines("attr", dr::STORE_REFUSED,
                       "is " + a_type(column.attr.get()) +
                           ", which cannot be a key of the instance's __dict__: every batch with "
                           "a row declines",
                       Scope::EVERY_CALL);
    // Only wrapping columns call the placeholder, and each of them reports it again under its own
    // column.
    if ((column.flags & column_flags::FK_WRAP) && plan.related_not_loaded) {
        const std::string why = placeholder_refuses(plan.related_not_loaded.get());
        if (!why.empty())
            check.declines("related_not_loaded", dr::PLACEHOLDER_RAISED,
                           callable_text(plan.related_not_loaded.get()) + ", " + why +
                               " (FK_WRAP calls it as related_not_loaded(value, field_name=..., "
                               "owner_model_name=...)): " +
                               kEveryValue);
    }
}

} // namespace

bool check_row_plan(RowPlan &plan, std::vector<Finding> &out) {
    // Lives until the function returns, on every path, so the plan counts as running through all
    // the checks.
    RunningGuard<RowPlan> running(plan);
    check_binding(plan, out);
    // Indexes, not iterators: the checks run Python code (attribute lookups, repr), though add()
    // refuses to change the plan while they run.
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        check_column(plan, i, out);
        // Stops before the next column, whose Python calls must not start with an exception
        // already set.
        if (PyErr_Occurred()) return false;
    }
    // A plan without columns never enters the loop, so an exception left by the binding check is
    // reported here.
    return !PyErr_Occurred();
}

} // namespace velmora
