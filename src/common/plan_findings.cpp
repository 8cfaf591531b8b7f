#include "common/plan_findings.h"

#include "common/outcome.h"

namespace velmora {

namespace {

constexpr Py_ssize_t kShownChars = 40;

std::string utf8(PyObject *text) {
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

} // namespace

void EntryCheck::add(const char *argument, Reason reason, Effect effect, Scope scope,
                     const std::string &why) {
    Finding f;
    f.name = Ref::borrow(name_);
    f.entry = entry_;
    f.path = path_;
    f.argument = argument;
    f.reason = reason;
    f.effect = effect;
    f.every_call = effect != Effect::IGNORED &&
                   (scope == Scope::EVERY_CALL || (scope == Scope::EVERY_VALUE && always_present_));
    f.message = place_ + ": " + argument + " " + why;
    if (f.every_call)
        f.message +=
            effect == Effect::RAISES ? "; so every call raises" : "; so every call declines";
    out_.push_back(std::move(f));
}

void EntryCheck::ignored(const char *argument, Reason reason, const std::string &why) {
    add(argument, reason, Effect::IGNORED, Scope::SOME_VALUES, why);
}

void EntryCheck::declines(const char *argument, Reason reason, const std::string &why,
                          Scope scope) {
    add(argument, reason, Effect::DECLINES, scope, why);
}

void EntryCheck::raises(const char *argument, Reason reason, const std::string &why, Scope scope) {
    add(argument, reason, Effect::RAISES, scope, why);
}

std::string type_name_of(PyObject *o) { return Py_TYPE(o)->tp_name; }

std::string a_type(PyObject *o) {
    const std::string name = type_name_of(o);
    const bool vowel =
        !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

std::string repr_text(PyObject *o) {
    Ref r = Ref::steal(PyObject_Repr(o));
    if (!r || !PyUnicode_Check(r.get())) {
        if (!r && !clear_unless_stop()) return "<" + type_name_of(o) + ">";
        return "<" + type_name_of(o) + ">";
    }
    if (PyUnicode_GET_LENGTH(r.get()) <= kShownChars) return utf8(r.get());
    Ref cut = Ref::steal(PyUnicode_Substring(r.get(), 0, kShownChars));
    if (!cut) {
        PyErr_Clear();
        return "<" + type_name_of(o) + ">";
    }
    return utf8(cut.get()) + "...";
}

bool take_exception(std::string &text) {
    PyObject *type = PyErr_Occurred();
    if (!type) return true;
    if (is_stop_request(type)) return false;
    PyObject *exc = PyErr_GetRaisedException();
    text = Py_TYPE(exc)->tp_name;
    Ref message = Ref::steal(PyObject_Str(exc));
    if (message) {
        const std::string m = utf8(message.get());
        if (!m.empty()) text += ": " + m;
    } else {
        PyErr_Clear();
    }
    Py_DECREF(exc);
    return true;
}

} // namespace velmora
