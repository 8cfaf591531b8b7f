#include "dump/dump.h"

#include "common/decline_record.h"
#include "common/running.h"
#include "common/signals.h"
#include "common/stack_room.h"
#include "convert/convert.h"
#include "dump/lookups.h"
#include "dump/out_buffer.h"
#include "dump/scalars.h"
#include "field_plan/field_plan.h"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmora {

namespace {

namespace dr = decline_reason;
namespace ck = container_kind;

// Containers and nested objects deeper than this decline (a circular structure among them): the
// walk recurses once per level, and this keeps it far inside the smallest thread stack Python
// allows.
constexpr int kMaxDepth = 128;

// The most that a list's output is sized for ahead of its writing, from its first source.
constexpr size_t kMaxEstimate = size_t{64} << 20;

// The poll of every input-sized loop: a Ctrl-C ends the dump, and the entry then runs the
// handlers (settle_interrupt), once the dump's buffer is released.
inline Status poll() { return poll_signals() ? Status::passed() : Status::raised(); }

// A failure of a step, noted with what the step was when it is a decline being explained.
Status at_value(Status s, PyObject *v) {
    if (s.result == CoerceResult::DECLINE && explaining()) note_value(v);
    return s;
}
Status at_item(Status s, Py_ssize_t index) {
    if (s.result == CoerceResult::DECLINE && explaining()) note_item(index);
    return s;
}
Status at_key(Status s, PyObject *key) {
    if (s.result == CoerceResult::DECLINE && explaining()) note_key(key);
    return s;
}
Status at_field(Status s, const FieldEntry &entry, PyObject *v) {
    if (s.result == CoerceResult::DECLINE && explaining()) {
        if (v) note_value(v);
        note_field(entry.name.get(), entry.code);
    }
    return s;
}

// The plan's keys, kept by the plan (which no add() can change while the dump runs).
DumpKeys *dump_keys_of(FieldPlan &plan) {
    if (plan.dump_keys && plan.dump_keys->built_for == plan.fields.size())
        return plan.dump_keys.get();
    auto keys = std::make_shared<DumpKeys>();
    keys->built_for = plan.fields.size();
    keys->keys.reserve(plan.fields.size());
    std::vector<std::string> sorted;
    for (const FieldEntry &e : plan.fields) {
        std::string key;
        PyObject *name = e.name.get();
        if (PyUnicode_CheckExact(name)) {
            OutBuffer text;
            if (!text.start(64)) return nullptr;
            const Status s = dump_text(text, name);
            if (s.result == CoerceResult::ERROR) return nullptr;
            if (s.ok()) {
                Ref bytes = text.finish();
                if (!bytes) return nullptr;
                key.assign(PyBytes_AS_STRING(bytes.get()),
                           static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
                key += ':';
                sorted.push_back(key);
                // Padding that the block copy of a short key may read.
                key.append(DumpKeys::kKeyPadding, '\0');
            }
        }
        keys->keys.push_back(std::move(key));
    }
    // Two fields of one name write one key, at the first's place with the last present value:
    // rare enough to leave to the framework.
    std::sort(sorted.begin(), sorted.end());
    keys->unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    plan.dump_keys = keys;
    return keys.get();
}

// Whether comparing a dict key of this type with an exact str runs native code only.
bool plain_key(PyObject *key) {
    PyTypeObject *t = Py_TYPE(key);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == &PyTuple_Type || t == &PyBytes_Type || key == Py_None;
}

// Reads the plan's names from a dict source as `name in d` and `d[name]` would, in plan order.
// A dict built in plan order yields each value from its next entry; any other name is looked up,
// once every key is known to compare with a str in native code (a key's own __eq__ could run
// Python code in the middle of the dump).
class SourceDict {
public:
    explicit SourceDict(PyObject *dict) : dict_(dict) {} // dict may be null if never read

    // The value under name, borrowed, or null when absent.
    Status get(PyObject *name, PyObject *&value) {
        Py_ssize_t next = pos_;
        PyObject *key = nullptr, *found = nullptr;
        if (PyDict_Next(dict_, &next, &key, &found) && same_key(key, name)) {
            pos_ = next;
            value = found;
            return Status::passed();
        }
        if (!keys_checked_) {
            Py_ssize_t pos = 0;
            while (PyDict_Next(dict_, &pos, &key, &found))
                if (!plain_key(key))
                    return at_key(at_value(Status::declined(dr::TYPE_NOT_HANDLED), key), key);
            keys_checked_ = true;
        }
        value = PyDict_GetItemWithError(dict_, name);
        if (!value && PyErr_Occurred()) return Status::declined_clearing(dr::UNHASHABLE);
        return Status::passed();
    }

private:
    static bool same_key(PyObject *key, PyObject *name) {
        if (key == name) return true;
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(name)) return false;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        const int kind = PyUnicode_KIND(key);
        return length == PyUnicode_GET_LENGTH(name) && kind == PyUnicode_KIND(name) &&
               std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                           static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
    }

    PyObject *dict_;
    Py_ssize_t pos_ = 0;
    bool keys_checked_ = false;
};

// getattr(source, name, MISSING) by the interpreter's generic lookup; `out` stays empty when the
// source has no such attribute. Only called where that runs no Python code.
Status generic_attr(PyObject *source, PyObject *name, Ref &out) {
#if VELMORA_FAST_DUMP_READS
    PyObject *value = nullptr;
    const int r = compat::optional_attr(source, name, &value);
    if (r < 0) return Status::declined_clearing(dr::CONVERSION_RAISED);
    out = Ref::steal(value);
#else
    out = Ref::steal(PyObject_GetAttr(source, name));
    if (!out) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return Status::declined_clearing(dr::CONVERSION_RAISED);
        PyErr_Clear();
    }
#endif
    return Status::passed();
}

// getattr(source, name, MISSING), where that runs no Python code: the class keeps the generic
// attribute lookup (no __getattr__ or __getattribute__ of its own), and what the class defines
// under the name, if anything, is a __slots__ member or a plain value (no property or other
// descriptor, whose code would run). Then the lookup is the interpreter's own, which finds the
// slot, the instance's __dict__ entry or the class's value, exactly as getattr does. `out` stays
// empty when the source has no such attribute.
Status read_attr(PyObject *source, PyObject *name, Ref &out) {
    if (!PyUnicode_CheckExact(name)) return Status::declined(dr::CONFIG_NOT_HANDLED);
    PyTypeObject *type = Py_TYPE(source);
    if (type->tp_getattro != PyObject_GenericGetAttr)
        return Status::declined(dr::ATTRIBUTE_NOT_HANDLED);
    if (PyObject *found = class_attr(type, name)) {
        PyTypeObject *kind = Py_TYPE(found);
        if (kind != &PyMemberDescr_Type && (kind->tp_descr_get || kind->tp_descr_set))
            return Status::declined(dr::ATTRIBUTE_NOT_HANDLED);
    }
    return generic_attr(source, name, out);
}

// How the fields of `plan` are read from instances of `type` (one whose attribute lookup is the
// generic one): worked out once per class and kept while the class is unchanged.
const DumpKeys::SourceClass &class_reads(DumpKeys &keys, const FieldPlan &plan,
                                         PyTypeObject *type) {
    DumpKeys::SourceClass &c = keys.last_class;
#if VELMORA_FAST_DUMP_READS
    if (c.type == type && c.version != 0 && c.version == compat::version_tag(type)) return c;
#endif
    const size_t n = plan.fields.size();
    c.reads.assign(n, DumpKeys::GENERIC);
    c.offsets.assign(n, 0);
    c.handled = true;
    for (size_t i = 0; i < n; ++i) {
        PyObject *name = plan.fields[i].name.get();
        if (!PyUnicode_CheckExact(name)) {
            c.reads[i] = DumpKeys::NAME_NOT_STR;
            continue;
        }
        PyObject *found = class_attr(type, name);
        if (!found) {
            c.reads[i] = DumpKeys::FROM_DICT;
            continue;
        }
        PyTypeObject *kind = Py_TYPE(found);
        if (kind == &PyMemberDescr_Type) {
#if VELMORA_FAST_DUMP_READS
            // A member of another class than the instance's (copied onto this one) makes getattr
            // raise: the generic lookup then says so, as it says it for a slot left unset.
            const Py_ssize_t offset = compat::readable_slot_offset(found);
            if (offset && PyType_IsSubtype(type, compat::descriptor_class(found))) {
                c.reads[i] = DumpKeys::FROM_SLOT;
                c.offsets[i] = offset;
            }
#endif
            continue;
        }
        if ((kind->tp_descr_get || kind->tp_descr_set) && c.handled) {
            c.handled = false;
            c.unhandled = i;
        }
    }
    c.type = type;
#if VELMORA_FAST_DUMP_READS
    c.version = compat::version_tag(type);
#endif
    return c;
}

class Dumper {
public:
    OutBuffer out;

    // One value by its own type, as json.dumps with the framework's default writes it.
    Status value(PyObject *v) { return at_value(value_of(v), v); }

    // One source with a plan's fields: to_jsonable(plan, source), written.
    Status source(FieldPlan &plan, PyObject *src) {
        DumpKeys *keys = dump_keys_of(plan);
        if (!keys) return Status::raised();
        if (!keys->unique) return at_value(Status::declined(dr::CONFIG_NOT_HANDLED), src);
        const bool is_dict = PyDict_CheckExact(src);
        // A dict subclass is read through its own __contains__ and __getitem__.
        if (!is_dict && PyDict_Check(src))
            return at_value(Status::declined(dr::TYPE_NOT_HANDLED), src);
        const DumpKeys::SourceClass *cls = nullptr;
        PyObject *own_dict = is_dict ? src : nullptr;
        if (!is_dict) {
            PyTypeObject *type = Py_TYPE(src);
            if (type->tp_getattro != PyObject_GenericGetAttr)
                return at_value(Status::declined(dr::ATTRIBUTE_NOT_HANDLED), src);
            cls = &class_reads(*keys, plan, type);
            if (!cls->handled)
                return at_field(Status::declined(dr::ATTRIBUTE_NOT_HANDLED),
                                plan.fields[cls->unhandled], nullptr);
#if VELMORA_FAST_DUMP_READS
            own_dict = compat::made_instance_dict(src);
#endif
        }
        Depth depth(*this);
        if (!depth.ok()) return at_value(Status::declined(dr::TOO_DEEP), src);
        RunningGuard<FieldPlan> running(plan);

        if (!out.append('{')) return Status::raised();
        // The instance's __dict__ is read as a dict source is, where getattr would read it.
        SourceDict dict(own_dict);
        bool any = false;
        const size_t n = plan.fields.size();
        for (size_t i = 0; i < n; ++i) {
            const FieldEntry &entry = plan.fields[i];
            Ref v;
            const auto read = cls ? cls->reads[i] : DumpKeys::FROM_DICT;
            if (read == DumpKeys::FROM_DICT && own_dict) {
                PyObject *found = nullptr;
                const Status s = dict.get(entry.name.get(), found);
                if (!s.ok()) return at_field(s, entry, nullptr);
                v = Ref::borrow(found);
            } else if (read == DumpKeys::FROM_SLOT) {
                v = Ref::borrow(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(src) +
                                                               cls->offsets[i]));
            } else if (read == DumpKeys::NAME_NOT_STR) {
                return at_field(Status::declined(dr::CONFIG_NOT_HANDLED), entry, nullptr);
            } else {
                const Status s = generic_attr(src, entry.name.get(), v);
                if (!s.ok()) return at_field(s, entry, nullptr);
            }
            if (!v) continue; // a field the source does not have is left out
            const std::string &padded = keys->keys[i];
            if (padded.empty())
                return at_field(Status::declined(dr::CONFIG_NOT_HANDLED), entry, v.get());
            // Short keys are copied as one fixed-size block, which the compiler inlines: the
            // room reserved covers it, and what lies past the key is written over next.
            constexpr size_t block = DumpKeys::kKeyPadding;
            const size_t length = padded.size() - block;
            if (!out.reserve(length + 1 + block)) return Status::raised();
            if (any) out.put(',');
            if (length <= block) {
                std::memcpy(out.cursor(), padded.data(), block);
                out.move_to(out.cursor() + length);
            } else {
                out.put(padded.data(), length);
            }
            const Status s = field(entry, v.get());
            if (!s.ok()) return at_field(s, entry, v.get());
            any = true;
        }
        return out.append('}') ? Status::passed() : Status::raised();
    }

    // The list of sources (and Nones) that the top-level value may be.
    Status sources(FieldPlan &plan, PyObject *list) {
        if (!out.append('[')) return Status::raised();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            // Room for the rest at the first one's size, in one step rather than many, but never
            // more than kMaxEstimate ahead: a first source far larger than the rest says little.
            if (i == 1) {
                const size_t first = out.size(), count = static_cast<size_t>(PyList_GET_SIZE(list));
                const size_t wanted = first > kMaxEstimate / count ? kMaxEstimate : first * count;
                if (!out.reserve(wanted < kMaxEstimate ? wanted : kMaxEstimate))
                    return Status::raised();
            }
            if (const Status p = poll(); !p.ok()) return at_item(p, i);
            if (i && !out.append(',')) return Status::raised();
            Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
            const Status s = item.get() == Py_None ? word("null") : source(plan, item.get());
            if (!s.ok()) return at_item(s, i);
        }
        return out.append(']') ? Status::passed() : Status::raised();
    }

private:
    int depth_ = 0;
    int decimal_capitals_ = -1;

    class Depth {
    public:
        explicit Depth(Dumper &d) : d_(d) { ++d_.depth_; }
        ~Depth() { --d_.depth_; }
        // Within the level cap and with room on the thread's stack, which a small thread's
        // may not have that far down.
        bool ok() const {
            if (d_.depth_ > kMaxDepth) return false;
            if (stack_room()) return true;
            note_stack_detail();
            return false;
        }
        Depth(const Depth &) = delete;
        Depth &operator=(const Depth &) = delete;

    private:
        Dumper &d_;
    };

    template <size_t N> Status word(const char (&w)[N]) {
        return out.append(w, N - 1) ? Status::passed() : Status::raised();
    }

    // A field's value: with the nested plan where the field names one, else by its own type.
    Status field(const FieldEntry &entry, PyObject *v) {
        if (entry.code != type_code::NESTED || !entry.nested_native || v == Py_None)
            return value(v);
        FieldPlan &inner = *entry.nested_native;
        if (entry.container == ck::NONE) return source(inner, v);
        if (entry.container == ck::DICT) return nested_dict(inner, v);
        return nested_items(inner, v);
    }

    Status value_of(PyObject *v) {
        if (v == Py_None) return word("null");
        if (v == Py_True) return word("true");
        if (v == Py_False) return word("false");
        PyTypeObject *t = Py_TYPE(v);
        // The exact types first, by identity.
        if (t == &PyUnicode_Type) return dump_text(out, v);
        if (t == &PyLong_Type) return dump_int(out, v);
        if (t == &PyFloat_Type) return finite(PyFloat_AS_DOUBLE(v));
        if (t == &PyList_Type || t == &PyTuple_Type) return array(v);
        if (t == &PyDict_Type) return mapping(v);
        const TypeCache &tc = type_cache();
        const auto *type = reinterpret_cast<PyObject *>(t);
        if (type == tc.decimal_type) return dump_decimal(out, v, decimal_capitals_);
        if (type == tc.uuid_type) return dump_uuid(out, v);
        if (type == tc.datetime_type || type == tc.date_type || type == tc.time_type ||
            type == tc.timedelta_type) {
            if (!dump_datetimes_natively()) return Status::declined(dr::TYPE_NOT_HANDLED);
            if (type == tc.datetime_type) return dump_datetime(out, v);
            if (type == tc.date_type) return dump_date(out, v);
            if (type == tc.time_type) return dump_time(out, v);
            return dump_duration(out, v);
        }
        if (t == &PyBytes_Type)
            return dump_base64(out, PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
        if (t == &PyByteArray_Type)
            return dump_base64(out, PyByteArray_AS_STRING(v),
                               static_cast<size_t>(PyByteArray_GET_SIZE(v)));
        if (t == &PySet_Type || t == &PyFrozenSet_Type) return iterated(v);
        // Subclasses, which json.dumps writes through the base type: str and int subclasses
        // (StrEnum and IntEnum members among them) by their characters and their value.
        if (PyUnicode_Check(v)) return dump_text(out, v);
        if (PyLong_Check(v)) return dump_int(out, v);
        if (PyFloat_Check(v)) return finite(PyFloat_AS_DOUBLE(v));
        // A list or tuple subclass is read through its own __iter__, a dict subclass through its
        // own items(), unless it is empty.
        if (PyList_Check(v) || PyTuple_Check(v)) return Status::declined(dr::TYPE_NOT_HANDLED);
        if (PyDict_Check(v))
            return PyDict_GET_SIZE(v) ? Status::declined(dr::TYPE_NOT_HANDLED) : word("{}");
        return enum_member(v);
    }

    Status finite(double d) {
        if (!std::isfinite(d)) return Status::declined(dr::NOT_FINITE);
        return dump_double(out, d);
    }

    // An exact list or tuple of values.
    Status array(PyObject *seq) {
        Depth depth(*this);
        if (!depth.ok()) return Status::declined(dr::TOO_DEEP);
        if (!out.append('[')) return Status::raised();
        for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
            if (const Status p = poll(); !p.ok()) return at_item(p, i);
            if (i && !out.append(',')) return Status::raised();
            Ref item =
                Ref::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            const Status s = value(item.get());
            if (!s.ok()) return at_item(s, i);
        }
        return word("]");
    }

    // A set or frozenset as list(o) orders it, or the items of the nested plan's containers.
    template <class Item> Status iterated_with(PyObject *container, Item &&item) {
        Depth depth(*this);
        if (!depth.ok()) return Status::declined(dr::TOO_DEEP);
        Ref it = Ref::steal(PyObject_GetIter(container));
        if (!it) return Status::raised();
        if (!out.append('[')) return Status::raised();
        Py_ssize_t i = 0;
        while (PyObject *next = PyIter_Next(it.get())) {
            Ref held = Ref::steal(next);
            if (const Status p = poll(); !p.ok()) return at_item(p, i);
            if (i && !out.append(',')) return Status::raised();
            const Status s = item(held.get());
            if (!s.ok()) return at_item(s, i);
            ++i;
        }
        // Only a container changed in the middle of the dump makes its iterator raise.
        if (PyErr_Occurred()) return Status::declined_clearing(dr::CONTAINER_CHANGED);
        return word("]");
    }
    Status iterated(PyObject *set) {
        return iterated_with(set, [this](PyObject *x) { return value(x); });
    }

    // The key of a dict, converted as json.dumps converts keys.
    Status key(PyObject *k) {
        const Status s = PyUnicode_Check(k) ? dump_text(out, k) : dump_other_key(out, k);
        if (!s.ok()) return at_value(s, k);
        return out.append(':') ? Status::passed() : Status::raised();
    }

    // An exact dict: its items, each item's value written by `item`.
    template <class Item> Status items_with(PyObject *dict, Item &&item) {
        Depth depth(*this);
        if (!depth.ok()) return Status::declined(dr::TOO_DEEP);
        if (!out.append('{')) return Status::raised();
        const Py_ssize_t size = PyDict_GET_SIZE(dict);
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *x = nullptr;
        bool any = false;
        while (PyDict_Next(dict, &pos, &k, &x)) {
            Ref held_key = Ref::borrow(k), held = Ref::borrow(x);
            if (const Status p = poll(); !p.ok()) return at_key(p, held_key.get());
            if (any && !out.append(',')) return Status::raised();
            Status s = key(held_key.get());
            if (s.ok()) s = item(held.get());
            if (!s.ok()) return at_key(s, held_key.get());
            if (PyDict_GET_SIZE(dict) != size) return Status::declined(dr::CONTAINER_CHANGED);
            any = true;
        }
        return word("}");
    }
    Status mapping(PyObject *dict) {
        return items_with(dict, [this](PyObject *x) { return value(x); });
    }

    // The comprehensions of to_jsonable for a NESTED field in a container: None stays None.
    Status nested_dict(FieldPlan &inner, PyObject *v) {
        // v.items(): only a dict's own.
        if (!PyDict_CheckExact(v)) return Status::declined(dr::NOT_A_DICT);
        return items_with(
            v, [&](PyObject *x) { return x == Py_None ? word("null") : source(inner, x); });
    }
    Status nested_items(FieldPlan &inner, PyObject *v) {
        auto item = [&](PyObject *x) { return x == Py_None ? word("null") : source(inner, x); };
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyList_Type || t == &PyTuple_Type) {
            Depth depth(*this);
            if (!depth.ok()) return Status::declined(dr::TOO_DEEP);
            if (!out.append('[')) return Status::raised();
            for (Py_ssize_t i = 0; i < Py_SIZE(v); ++i) {
                if (const Status p = poll(); !p.ok()) return at_item(p, i);
                if (i && !out.append(',')) return Status::raised();
                Ref x =
                    Ref::borrow(t == &PyList_Type ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i));
                const Status s = item(x.get());
                if (!s.ok()) return at_item(s, i);
            }
            return word("]");
        }
        // Iterating these runs native code only (a dict gives its keys).
        if (t == &PySet_Type || t == &PyFrozenSet_Type || t == &PyDict_Type)
            return iterated_with(v, item);
        return Status::declined(dr::NOT_A_LIST);
    }

    // An Enum member is written as its value (the framework's default). Read natively only
    // where `o.value` is Enum's own property over a plain `_value_` attribute.
    Status enum_member(PyObject *v) {
        PyObject *base = enum_type();
        PyTypeObject *t = Py_TYPE(v);
        if (!base || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(base)))
            return Status::declined(dr::TYPE_NOT_HANDLED);
        if (class_attr(t, dump_names().value) != enum_value_property())
            return Status::declined(dr::ATTRIBUTE_NOT_HANDLED);
        Ref member_value;
        const Status s = read_attr(v, dump_names().value_, member_value);
        if (!s.ok()) return s;
        if (!member_value) return Status::declined(dr::ATTRIBUTE_NOT_HANDLED);
        Depth depth(*this);
        if (!depth.ok()) return Status::declined(dr::TOO_DEEP);
        return value(member_value.get());
    }
};

} // namespace

bool prepare_dump() { return prepare_dump_scalars() && prepare_dump_lookups(); }

Coerced dump_json(FieldPlan &plan, PyObject *value) {
    Dumper d;
    if (!d.out.start(256)) return Coerced::raised();
    Status s = Status::passed();
    if (PyList_CheckExact(value)) {
        s = d.sources(plan, value);
    } else if (PyList_Check(value)) {
        // The reference iterates a list subclass through its own __iter__.
        if (explaining()) note_value(value);
        s = Status::declined(dr::NOT_A_LIST);
    } else {
        s = d.source(plan, value);
    }
    if (!s.ok()) return s;
    Ref bytes = d.out.finish();
    if (!bytes) return Coerced::raised();
    return Coerced::ok(std::move(bytes));
}

} // namespace velmora
