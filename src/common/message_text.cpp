#include "common/message_text.h"

namespace velmora {

namespace {

// Shown when an object's own code cannot show it.
std::string by_type(PyObject *o) { return "<" + type_name(o) + ">"; }

} // namespace

bool is_fatal(PyObject *type) {
    return type && (!PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
                    PyErr_GivenExceptionMatches(type, PyExc_MemoryError));
}

bool clear_unless_fatal() {
    PyObject *type = PyErr_Occurred();
    if (is_fatal(type)) return false;
    if (type) PyErr_Clear();
    return true;
}

std::string type_name(PyObject *o) { return Py_TYPE(o)->tp_name; }

std::string a_type(PyObject *o) {
    std::string name = type_name(o);
    const bool vowel =
        !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

Text utf8_text(PyObject *str) {
    // The codec's own fast path for UTF-8: it reads the str's data, even a subclass's, and runs
    // no Python code, so the one failure left is memory.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    if (!bytes) {
        if (!clear_unless_fatal()) return std::nullopt;
        return by_type(str);
    }
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Text repr_text(PyObject *o) {
    // The interpreter makes sure a repr is a str.
    Ref r = Ref::steal(PyObject_Repr(o));
    if (!r) {
        if (!clear_unless_fatal()) return std::nullopt;
        return by_type(o);
    }
    if (PyUnicode_GET_LENGTH(r.get()) <= kShownChars) return utf8_text(r.get());
    // Cut on a code point, not on a byte of the UTF-8.
    Ref cut = Ref::steal(PyUnicode_Substring(r.get(), 0, kShownChars));
    if (!cut) {
        if (!clear_unless_fatal()) return std::nullopt;
        return by_type(o);
    }
    Text text = utf8_text(cut.get());
    if (text) *text += "...";
    return text;
}

Text name_text(PyObject *o) {
    // A str is its own text: asking str() of it again would only hand back the same object.
    if (PyUnicode_Check(o)) return utf8_text(o);
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        if (!clear_unless_fatal()) return std::nullopt;
        return repr_text(o);
    }
    return utf8_text(s.get());
}

bool shown_by_repr(PyObject *o) {
    return PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) ||
           PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None;
}

Text value_text(PyObject *o) { return shown_by_repr(o) ? repr_text(o) : Text(a_type(o)); }

Text exception_text(PyObject *exc) {
    std::string out = type_name(exc);
    Ref message = Ref::steal(PyObject_Str(exc));
    if (!message) {
        if (!clear_unless_fatal()) return std::nullopt;
        return out;
    }
    Text text = utf8_text(message.get());
    if (!text) return std::nullopt;
    if (!text->empty()) out.append(": ").append(*text);
    return out;
}

Text take_exception() {
    if (!PyErr_Occurred()) return std::string();
    if (is_fatal(PyErr_Occurred())) return std::nullopt;
    // Held, not pending, while it is described (its str() is Python code): released on every
    // path, a std::bad_alloc of the text included.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    return exception_text(exc.get());
}

} // namespace velmora
