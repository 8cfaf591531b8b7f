#include "bind/argument_errors.h"

#include "common/message_text.h"
#include "common/ref.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace velmora {

namespace {

// One method whose refusals are named: the binding's own entry, kept to be called first.
struct Hook {
    PyObject *function; // borrowed: the class holds it as long as the process runs
    PyTypeObject *cls;
    vectorcallfunc binding;
    std::string qualname; // "FieldPlan.add"
    const ParamSpec *params;
    size_t count;
};

// A second start-up registers the methods again, with hooks of their own; hooks are never
// removed, as the classes they belong to stay registered.
std::vector<Hook> &hooks() {
    static std::vector<Hook> all;
    return all;
}

const Hook *hook_of(PyObject *function) {
    for (const Hook &h : hooks())
        if (h.function == function) return &h;
    return nullptr;
}

size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The type, and the value itself where its repr is what a reader wants to see.
std::string got(PyObject *value) {
    Text text = value_text(value);
    const std::string type = type_name(value);
    return !text || *text == a_type(value) ? type : type + " (" + *text + ")";
}

// What the binding refuses about one integer argument, or nothing. nullopt with an exception
// pending when asking the object itself raised a stop request or ran out of memory.
std::optional<std::string> integer_fault(const ParamSpec &p, PyObject *value) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        if (!clear_unless_fatal()) return std::nullopt;
        return "must be an int, not " + got(value);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        if (!clear_unless_fatal()) return std::nullopt;
        overflow = 1;
    }
    const bool in_range =
        overflow == 0 && (p.kind == ArgKind::INT64 || (v >= INT32_MIN && v <= INT32_MAX));
    if (in_range) return std::string();
    return std::string("must be an int in the signed ") + (p.kind == ArgKind::INT32 ? "32" : "64") +
           "-bit range, not " + got(index.get());
}

// The first fault the binding refuses in these arguments, in the order it reads them: surplus
// positional arguments, keywords, missing arguments, then each value. Empty when none is found
// (the refusal was then not about the arguments after self); nullopt with an exception pending
// when looking raised a stop request or ran out of memory.
std::optional<std::string> first_fault(const Hook &h, PyObject *const *args, size_t nargs,
                                       PyObject *kwnames) {
    const std::string call = h.qualname + "()";
    if (nargs == 0 || !PyObject_TypeCheck(args[0], h.cls)) return std::string();
    const size_t given = nargs - 1;
    if (given > h.count)
        return call + " takes at most " + std::to_string(h.count) + " arguments (" +
               std::to_string(given) + " given)";
    std::vector<PyObject *> values(h.count, nullptr);
    for (size_t i = 0; i < given; ++i)
        values[i] = args[1 + i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Text name = utf8_text(key);
        if (!name) return std::nullopt;
        size_t at = h.count;
        for (size_t i = 0; i < h.count && at == h.count; ++i)
            if (*name == h.params[i].name) at = i;
        if (at == h.count) {
            std::string fault = call + " got an unexpected keyword argument '" + *name + "'";
            const char *closest = nullptr;
            size_t best = name->size() / 3 + 1;
            for (size_t i = 0; i < h.count; ++i) {
                const size_t d = edit_distance(*name, h.params[i].name);
                if (d <= best && (!closest || d < best)) {
                    best = d;
                    closest = h.params[i].name;
                }
            }
            if (closest) fault += "; did you mean '" + std::string(closest) + "'?";
            return fault;
        }
        if (values[at]) return call + " got multiple values for argument '" + *name + "'";
        values[at] = args[nargs + static_cast<size_t>(k)];
    }
    for (size_t i = 0; i < h.count; ++i)
        if (!values[i] && h.params[i].required)
            return call + " missing required argument '" + h.params[i].name + "' (position " +
                   std::to_string(i + 1) + ")";
    for (size_t i = 0; i < h.count; ++i) {
        const ParamSpec &p = h.params[i];
        PyObject *value = values[i];
        if (!value) continue;
        const std::string argument = call + " argument '" + p.name + "' ";
        if (value == Py_None && !p.accepts_none)
            return argument +
                   (p.kind == ArgKind::OBJECT ? "must not be None" : "must be an int, not None");
        if (p.kind == ArgKind::OBJECT) continue;
        std::optional<std::string> fault = integer_fault(p, value);
        if (!fault) return std::nullopt;
        if (!fault->empty()) return argument + *fault;
    }
    return std::string();
}

// The binding's call; when it refuses the arguments, the same TypeError with the fault named
// on its first line.
PyObject *refused_arguments_named(PyObject *function, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) {
    const Hook *h = hook_of(function);
    if (!h) {
        PyErr_SetString(PyExc_SystemError, "velmora._dataengine: a method lost its binding");
        return nullptr;
    }
    PyObject *result = h->binding(function, args, nargsf, kwnames);
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    Ref refusal = Ref::steal(PyErr_GetRaisedException());
    try {
        std::optional<std::string> fault =
            first_fault(*h, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
        if (!fault) return nullptr; // a stop request or no memory, pending instead
        if (fault->empty()) {
            PyErr_SetRaisedException(refusal.release());
            return nullptr;
        }
        // The binding's own text, which lists the accepted signature, follows the fault.
        Text listing;
        Ref text = Ref::steal(PyObject_Str(refusal.get()));
        if (text) listing = utf8_text(text.get());
        if (!listing) {
            if (!clear_unless_fatal()) return nullptr;
            listing = std::string();
        }
        const std::string message = *fault + (listing->empty() ? "" : "\n\n" + *listing);
        PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return nullptr;
}

} // namespace

void name_refused_arguments(nb::handle cls, const char *method, const ParamSpec *params,
                            size_t count) {
    nb::object function = cls.attr(method);
    PyTypeObject *type = Py_TYPE(function.ptr());
    // The interpreter's vectorcall protocol: a callable whose type says so keeps its entry at
    // tp_vectorcall_offset, and the binding's bound methods call through that same entry.
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        return;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(function.ptr()) +
                                                    type->tp_vectorcall_offset);
    if (!*slot || *slot == refused_arguments_named) return;
    Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(cls.ptr())));
    if (!name) throw nb::python_error();
    Text class_name = utf8_text(name.get());
    if (!class_name) throw nb::python_error();
    const std::string qualname = *class_name + "." + method;
    hooks().push_back(Hook{function.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()), *slot,
                           qualname, params, count});
    *slot = refused_arguments_named;
}

} // namespace velmora
