#include "bind/decline.h"

#include "bind/registered_class.h"
#include "common/codes.h"
#include "common/message_text.h"
#include "convert/convert.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// A message that cannot be made (a stop request, no memory) raises what stopped it.
std::string must(Text text) {
    if (!text) throw nb::python_error();
    return std::move(*text);
}

std::string repr_of(nb::handle o) { return must(repr_text(o.ptr())); }

std::string shown_value(nb::handle v) { return must(value_text(v.ptr())); }

// A set of plain values, its items sorted by repr so that the text does not depend on the hash
// seed; empty when an item is not plain.
std::string shown_set(PyObject *set) {
    nb::object items = nb::steal(PyObject_GetIter(set));
    if (!items) throw nb::python_error();
    std::vector<std::string> shown;
    bool all_plain = true;
    while (PyObject *item = PyIter_Next(items.ptr())) {
        nb::object held = nb::steal(item);
        if (all_plain && shown_by_repr(item))
            shown.push_back(repr_of(held));
        else
            all_plain = false;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (!all_plain) return std::string();
    std::sort(shown.begin(), shown.end());
    std::string out = PyFrozenSet_CheckExact(set) ? "frozenset({" : "{";
    for (size_t i = 0; i < shown.size(); ++i)
        out += (i ? ", " : "") + shown[i];
    out += PyFrozenSet_CheckExact(set) ? "})" : "}";
    if (shown.empty()) out = PyFrozenSet_CheckExact(set) ? "frozenset()" : "set()";
    const auto most = static_cast<size_t>(kShownChars);
    return out.size() > most ? out.substr(0, most) + "..." : out;
}

// A constraint's limit: plain values, the C decimals and compiled patterns (whose reprs run no
// Python code and show what they hold), and sets of plain values; anything else, whose repr
// could be anything, by its type.
std::string shown_limit(nb::handle v) {
    PyObject *o = v.ptr();
    PyTypeObject *type = Py_TYPE(o);
    const bool immutable = PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE);
    if (shown_by_repr(o) || (immutable && (is_exact(o, type_cache().decimal_type) ||
                                           std::strcmp(type->tp_name, "re.Pattern") == 0)))
        return repr_of(v);
    if (PyFrozenSet_CheckExact(o) || PySet_CheckExact(o)) {
        std::string shown = shown_set(o);
        if (!shown.empty()) return shown;
    }
    return a_type(o);
}

std::optional<std::string> path_text(const DeclineRecord &rec) {
    if (rec.path.empty()) return std::nullopt;
    std::string out;
    for (auto it = rec.path.rbegin(); it != rec.path.rend(); ++it) {
        if (it->is_field) {
            if (!out.empty()) out += '.';
            out += must(name_text(it->name.get()));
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

std::string count_of(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a failed constraint's message says: the value, or what was counted of it, beside the
// constraint and its limit ("0 is below min_value 1", "3 items, max_items 2"). Empty for a
// decline that is not a failed constraint.
std::string constraint_text(const DeclineRecord &rec) {
    if (!rec.has_limit) return std::string();
    namespace dr = decline_reason;
    const std::string value = rec.has_value ? shown_value(nb::handle(rec.value.get())) : "value";
    const std::string limit =
        rec.limit ? shown_limit(nb::handle(rec.limit.get())) : std::to_string(rec.limit_count);
    const int64_t m = rec.measured;
    switch (rec.reason) {
    case dr::MIN_VALUE:
        return value + " is below min_value " + limit;
    case dr::MAX_VALUE:
        return value + " is above max_value " + limit;
    case dr::MULTIPLE_OF:
        if (!rec.exception.empty()) return value + " cannot be divided by multiple_of " + limit;
        return value + " is not a multiple of multiple_of " + limit;
    case dr::PATTERN:
        return value + " does not match pattern " + limit;
    case dr::CHOICES:
        return value + " is not in choices " + limit;
    case dr::MIN_LENGTH:
        return value + " has length " + std::to_string(m) + ", min_length " + limit;
    case dr::MAX_LENGTH:
        return value + " has length " + std::to_string(m) + ", max_length " + limit;
    case dr::MAX_DIGITS:
        if (m < 0) return value + " has no digit tuple, max_digits " + limit;
        return value + " has " + count_of(m, "digit", "digits") + ", max_digits " + limit;
    case dr::DECIMAL_PLACES:
        if (m < 0) return value + " has no numeric exponent, decimal_places " + limit;
        return value + " has " + count_of(m, "decimal place", "decimal places") +
               ", decimal_places " + limit;
    case dr::MIN_ITEMS:
        return count_of(m, "item", "items") + ", min_items " + limit;
    case dr::MAX_ITEMS:
        return count_of(m, "item", "items") + ", max_items " + limit;
    case dr::MAX_KEYS:
        return count_of(m, "key", "keys") + ", max_keys " + limit;
    default:
        return std::string();
    }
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
    const std::string constraint = constraint_text(rec);
    if (!constraint.empty()) {
        d.message = where + ": " + constraint;
    } else {
        d.message = where + ": " + what;
        if (rec.offset >= 0) d.message += " at byte " + std::to_string(rec.offset);
        if (rec.detail) d.message += std::string(" (") + rec.detail + ")";
        if (rec.has_value) d.message += " (" + shown_value(nb::handle(rec.value.get())) + ")";
        // A JSON number for a decimal is the commonest client mistake (a float cannot carry
        // the digits a decimal keeps), so the message says what such a field takes.
        if (kind == PlanKind::FIELDS && rec.reason == decline_reason::TYPE_NOT_HANDLED &&
            rec.code == type_code::DECIMAL && !rec.path.empty() && rec.path.front().is_field)
            d.message += "; a DECIMAL field takes text or an int";
    }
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
