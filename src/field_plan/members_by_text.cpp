#include "field_plan/members_by_text.h"

#include "common/compat.h"
#include "convert/convert.h"

#include <memory>

// A lookup by bytes gives what the lookup of the str would give only where that lookup can run
// no Python code: a dict or set compares a str with a key of equal hash by the key's own
// equality, so every key must be of a type whose equality with a str is known. Exact str keys are
// read into the table; keys of a few built-in types that never equal a str (their comparison
// with one answers NotImplemented both ways, then identity) are passed over; any other key (a
// str subclass above all, which equals the str of its text) leaves the whole map to the rule.
//
// The table borrows everything it holds (the keys' bytes, the members, the choices) from the
// objects it was read from, which own them while they are unchanged: a frozenset never changes,
// and an ENUM field's table is used only while both dicts keep the version tags they had when
// it was read. Holding no references, it adds nothing for the collector to see.

namespace velmora {

namespace {

enum class KeyKind : uint8_t { TEXT, NEVER_EQUAL, UNKNOWN };

KeyKind kind_of(PyObject *key) {
    PyTypeObject *t = Py_TYPE(key);
    if (t == &PyUnicode_Type) return KeyKind::TEXT;
    if (t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type || t == &PyTuple_Type ||
        key == Py_None)
        return KeyKind::NEVER_EQUAL;
    return KeyKind::UNKNOWN;
}

enum class Read : uint8_t { DONE, UNKNOWN_KEY, FAILED };

// A str's UTF-8 bytes: true with them, false with nothing set when it has none (a lone
// surrogate: no text without one equals it, so it can be passed over), or false with the
// exception set.
bool utf8_of(PyObject *s, const char *&data, Py_ssize_t &size, bool &failed) {
    data = PyUnicode_AsUTF8AndSize(s, &size);
    if (data) return true;
    failed = !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    if (!failed) PyErr_Clear();
    return false;
}

// One key of a map or a set into the table, with what a lookup of it finds.
Read read_key(TextTable &table, PyObject *key, PyObject *found) {
    switch (kind_of(key)) {
    case KeyKind::NEVER_EQUAL:
        return Read::DONE;
    case KeyKind::UNKNOWN:
        return Read::UNKNOWN_KEY;
    case KeyKind::TEXT:
        break;
    }
    const char *data = nullptr;
    Py_ssize_t size = 0;
    bool failed = false;
    if (!utf8_of(key, data, size, failed)) return failed ? Read::FAILED : Read::DONE;
    table.add(data, static_cast<size_t>(size), found);
    return Read::DONE;
}

// A frozenset's elements, each found as itself. Its iterator runs no Python code.
Read read_set(TextTable &table, PyObject *set) {
    Ref it = Ref::steal(PyObject_GetIter(set));
    if (!it) return Read::FAILED;
    while (PyObject *element = PyIter_Next(it.get())) {
        // The set holds the element as long as the table is used.
        Py_DECREF(element);
        const Read r = read_key(table, element, element);
        if (r != Read::DONE) return r;
    }
    return PyErr_Occurred() ? Read::FAILED : Read::DONE;
}

// A table that could not be read for want of memory is not kept: the next call reads it again.
// The rule, which the caller falls back on, meets the same shortage or goes on without it.
std::shared_ptr<TextTable> unread() {
    PyErr_Clear();
    return nullptr;
}

#if VELMORA_FAST_ENUM_TEXT

Read read_dict(TextTable &table, PyObject *map) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(map, &pos, &key, &value)) {
        const Read r = read_key(table, key, value);
        if (r != Read::DONE) return r;
    }
    return Read::DONE;
}

// The maps as coerce_enum reads them for an exact str: its instance check (which an exact str
// passes only where str is a subclass of the enum class), then the lookup by value, then by name.
std::shared_ptr<TextTable> read_enum(const FieldEntry &e) {
    auto table = std::make_shared<TextTable>();
    // Maps that coerce_enum cannot read stay so: the entry's references never change.
    if (!e.enum_cls || !e.enum_by_value || !e.enum_by_name ||
        !PyDict_Check(e.enum_by_value.get()) || !PyDict_Check(e.enum_by_name.get()))
        return table;
    PyObject *cls = e.enum_cls.get();
    PyObject *by_value = e.enum_by_value.get(), *by_name = e.enum_by_name.get();
    table->watched = true;
    table->by_value_version = compat::dict_version(by_value);
    table->by_name_version = compat::dict_version(by_name);
    PyTypeObject *meta = Py_TYPE(cls);
    table->meta = meta;
    const TypeCache &tc = type_cache();
    // The lookup gives the metaclass a version tag when it can have one; without one nothing
    // would tell of a change to it.
    const bool plain_check =
        PyType_Check(cls) &&
        compat::type_lookup(meta, tc.name_instancecheck) == tc.type_instancecheck &&
        !PyType_IsSubtype(&PyUnicode_Type, reinterpret_cast<PyTypeObject *>(cls));
    table->meta_tag = compat::version_tag(meta);
    if (!plain_check || table->meta_tag == 0 || !compat::dict_is_combined(by_value) ||
        !compat::dict_is_combined(by_name))
        return table;
    table->reserve(static_cast<size_t>(PyDict_GET_SIZE(by_value) + PyDict_GET_SIZE(by_name)));
    // By value first: a text that is a value and another member's name gives the first.
    for (PyObject *map : {by_value, by_name}) {
        switch (read_dict(*table, map)) {
        case Read::DONE:
            break;
        case Read::UNKNOWN_KEY:
            return table;
        case Read::FAILED:
            return unread();
        }
    }
    table->usable = true;
    return table;
}

#endif

} // namespace

#if VELMORA_FAST_ENUM_TEXT
const TextTable *read_enum_table(const FieldEntry &entry) {
    entry.text_table = read_enum(entry);
    return entry.text_table.get();
}
#endif

const TextTable *read_choice_table(const FieldEntry &entry) {
    // Only a frozenset: a set may change at any time, with nothing to tell of it.
    PyObject *choices = entry.choices.get();
    auto table = std::make_shared<TextTable>();
    if (choices && PyFrozenSet_CheckExact(choices)) {
        table->reserve(static_cast<size_t>(PySet_GET_SIZE(choices)));
        switch (read_set(*table, choices)) {
        case Read::DONE:
            table->usable = true;
            break;
        case Read::UNKNOWN_KEY:
            break;
        case Read::FAILED:
            unread();
            return nullptr;
        }
    }
    entry.text_table = std::move(table);
    return entry.text_table.get();
}

} // namespace velmora
