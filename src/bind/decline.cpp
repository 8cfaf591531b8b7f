#include "bind/decline.h"

#include "bind/registered_class.h"
#include "common/codes.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace nb = nanobind;

namespace velmora {

namespace {

// What explain() returns: read-only, plain values only (no exception objects, no frames).
struct Decline {
    int code = 0;
    std::string reason;
    std::optional<Py_ssize_t> row;
    nb::object column, attr, field; // the plan's own key, attribute and field name objects
    std::optional<std::string> path, value_type, exception;
    std::optional<Py_ssize_t> offset;
    std::string summary;
    std::string message;
};

constexpr size_t kShownChars = 60;

// Lone surrogates come out escaped rather than failing the explanation.
std::string utf8_of(nb::handle text) {
    nb::object bytes =
        nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string repr_of(nb::handle o) {
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r) {
        PyErr_Clear();
        return std::string("<") + Py_TYPE(o.ptr())->tp_name + ">";
    }
    std::string s = utf8_of(r);
    if (PyUnicode_GET_LENGTH(r.ptr()) > static_cast<Py_ssize_t>(kShownChars)) {
        // Cut on a code point boundary.
        nb::object cut = nb::steal(PyUnicode_Substring(r.ptr(), 0, kShownChars));
        if (!cut) throw nb::python_error();
        s = utf8_of(cut) + "...";
    }
    return s;
}

// Values whose repr is what a reader wants to see; anything else is shown by its type.
std::string shown_value(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) ||
        PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None)
        return repr_of(v);
    return std::string("a ") + Py_TYPE(o)->tp_name;
}

// A field's name as str() gives it; a name whose str() fails still describes the decline.
std::string name_text(nb::handle name) {
    nb::object text = nb::steal(PyObject_Str(name.ptr()));
    if (!text) {
        PyErr_Clear();
        return repr_of(name);
    }
    return utf8_of(text);
}

std::optional<std::string> path_text(const DeclineRecord &rec) {
    if (rec.path.empty()) return std::nullopt;
    std::string out;
    for (auto it = rec.path.rbegin(); it != rec.path.rend(); ++it) {
        if (it->is_field) {
            if (!out.empty()) out += '.';
            out += name_text(nb::handle(it->name.get()));
        } else if (it->name) {
            out += "[" + repr_of(nb::handle(it->name.get())) + "]";
        } else {
            out += "[" + std::to_string(it->index) + "]";
        }
    }
    return out;
}

// The message stays one line whatever an exception's text holds; `exception` keeps it whole.
std::string first_line(const std::string &text) {
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end) + "...";
}

nb::object innermost_field(const DeclineRecord &rec) {
    for (const PathStep &step : rec.path)
        if (step.is_field) return nb::borrow(step.name.get());
    return nb::none();
}

} // namespace

nb::object describe_decline(PlanKind kind, const DeclineRecord &rec) {
    Decline d;
    d.code = rec.reason;
    const char *name = reason_name(rec.reason);
    d.reason = name ? name : "";
    if (rec.row >= 0) d.row = rec.row;
    d.column = rec.column_key ? nb::borrow(rec.column_key.get()) : nb::none();
    d.attr = rec.column_attr ? nb::borrow(rec.column_attr.get()) : nb::none();
    d.path = path_text(rec);
    d.field = innermost_field(rec);
    if (rec.has_value) d.value_type = Py_TYPE(rec.value.get())->tp_name;
    if (!rec.exception.empty()) d.exception = rec.exception;
    if (rec.offset >= 0) d.offset = rec.offset;

    // `place` is where within a row or payload; the message adds which row and what value.
    std::string place;
    if (kind == PlanKind::ROWS) {
        if (rec.column_key) place = "column " + repr_of(nb::handle(rec.column_key.get()));
    } else {
        place = d.path ? "field '" + *d.path + "'" : std::string("payload");
    }
    if (rec.code >= 0) {
        const char *code_name = type_code_name(static_cast<uint8_t>(rec.code));
        place += " (" + (code_name ? std::string(code_name) : std::to_string(rec.code)) + ")";
    }
    const char *phrase = reason_phrase(rec.reason);
    const std::string what = phrase ? phrase : "declined";
    std::string where = place;
    if (kind == PlanKind::ROWS) {
        const std::string row =
            rec.row < 0 ? std::string("rows") : "row " + std::to_string(rec.row);
        where = place.empty() ? row : row + ", " + place;
        if (place.empty()) place = rec.row < 0 ? "rows" : "row";
    }
    d.summary = place + ": " + what;
    d.message = where + ": " + what;
    if (rec.offset >= 0) d.message += " at byte " + std::to_string(rec.offset);
    if (rec.detail) d.message += std::string(" (") + rec.detail + ")";
    if (rec.has_value) d.message += " (" + shown_value(nb::handle(rec.value.get())) + ")";
    if (!rec.exception.empty()) d.message += "; " + first_line(rec.exception);
    return nb::cast(std::move(d));
}

void init_decline(nb::module_ &m) {
    const bool again = registered_before<Decline>();
    nb::class_<Decline> cls(m, "Decline",
                            "Why a plan declined a call: what explain() returns. str() is the "
                            "message.");
    if (again) return enter_registered_class(m, "Decline", cls);
    cls.def_ro("code", &Decline::code, "The DeclineReason code.")
        .def_ro("reason", &Decline::reason, "The DeclineReason name.")
        .def_ro("row", &Decline::row, "RowPlan: index of the row, or None.")
        .def_ro("column", &Decline::column, "RowPlan: the column's key, or None.")
        .def_ro("attr", &Decline::attr, "RowPlan: the column's attribute name, or None.")
        .def_ro("path", &Decline::path,
                "FieldPlan: field names and item indexes down to the value, or None.")
        .def_ro("field", &Decline::field, "FieldPlan: the innermost field's name, or None.")
        .def_ro("value_type", &Decline::value_type,
                "Type name of the value that was declined, or None.")
        .def_ro("exception", &Decline::exception,
                "'Type: message' of the exception cleared for the decline, or None.")
        .def_ro("message", &Decline::message, "One line for a human reader.")
        .def_ro("offset", &Decline::offset,
                "FieldPlan.explain_json: the byte of the UTF-8 document where it was declined, "
                "or None.")
        .def_ro("summary", &Decline::summary,
                "The message without the row index and the value: the same for every decline "
                "of one kind at one place, for counting them.")
        .def("__str__", [](const Decline &d) { return d.message; })
        .def("__repr__",
             [](const Decline &d) { return "<Decline " + d.reason + ": " + d.message + ">"; });
}

} // namespace velmora
