#include "field_plan/validate.h"

#include "common/compat.h"
#include "common/decline_record.h"
#include "common/running.h"
#include "common/signals.h"
#include "common/stack_room.h"
#include "common/text.h"
#include "field_plan/coerce.h"

#include <cstring>
#include <new>
#include <optional>

namespace velmora {

namespace {

namespace dr = decline_reason;
namespace ck = container_kind;
namespace ff = field_flags;

// The walk over a DICT field's members that both ways of building its dict share: each key
// checked, each item converted by the item rule (which can run Python code that changes the
// dict), then handed to keep(key, converted, pos), which stores it, or ends the walk with the
// outcome it returns. Nothing once the last member is kept.
template <class Keep>
std::optional<Coerced> convert_members(const FieldEntry &entry, PyObject *value, Keep &&keep) {
    Py_ssize_t pos = 0;
    PyObject *key_b = nullptr, *item_b = nullptr;
    while (PyDict_Next(value, &pos, &key_b, &item_b)) {
        if (!is_exact(key_b, &PyUnicode_Type))
            return item_declined(Coerced::declined(dr::TYPE_NOT_HANDLED), key_b, -1, key_b);
        Ref key = Ref::borrow(key_b);
        Ref item = Ref::borrow(item_b);
        // A change made to the dict during the poll is caught by keep's checks.
        if (!poll_signals()) return Coerced::raised();
        // An item kept as it is goes on with the reference taken for it.
        Coerced c = item_kept_as_is(entry, item.get()) ? Coerced::ok(std::move(item))
                                                       : entry.coerce_item(entry, item.get());
        if (!c.is_ok()) return item_declined(std::move(c), item.get(), -1, key.get());
        if (std::optional<Coerced> end = keep(key, c, pos)) return end;
    }
    return std::nullopt;
}

#if VELMORA_FAST_RESULT_DICT
// A DICT field's keys and converted items, gathered for a dict made at once (as a walk's result
// is), instead of one insertion per item; released unless the dict takes them.
class GatheredItems {
public:
    explicit GatheredItems(size_t n) : n_(n) {
        if (n <= kInline) {
            words_ = inline_;
        } else {
            heap_.reset(new (std::nothrow) PyObject *[3 * n]);
            words_ = heap_.get();
        }
    }
    ~GatheredItems() {
        for (size_t i = 0; i < got_; ++i) {
            Py_DECREF(keys()[i]);
            if (!given_) Py_DECREF(values()[i]);
        }
    }
    GatheredItems(const GatheredItems &) = delete;
    GatheredItems &operator=(const GatheredItems &) = delete;

    bool ready() const { return words_ != nullptr; }
    bool full() const { return got_ == n_; }
    size_t count() const { return got_; }
    // Takes both references.
    void add(PyObject *key, Py_hash_t hash, PyObject *value) {
        keys()[got_] = key;
        values()[got_] = value;
        hashes()[got_] = hash;
        ++got_;
    }
    PyObject **keys() { return words_; }
    PyObject **values() { return words_ + n_; }
    Py_hash_t *hashes() { return reinterpret_cast<Py_hash_t *>(words_ + 2 * n_); }
    // The dict has the values' references now.
    void given() { given_ = true; }

private:
    static constexpr size_t kInline = 8;
    static_assert(sizeof(Py_hash_t) == sizeof(PyObject *));
    size_t n_;
    size_t got_ = 0;
    bool given_ = false;
    PyObject **words_ = nullptr;
    std::unique_ptr<PyObject *[]> heap_;
    PyObject *inline_[3 * kInline];
};

// No table of the plan's: a DICT field's keys are the payload's.
const std::vector<unsigned char> kNoTable;

// build_dict() where the result's table is written whole: the same walk, the same declines and
// callbacks in the same order. An insertion into the input while an item converts (which could
// show a key twice) declines, as a change of its size does.
Coerced build_str_dict(const FieldEntry &entry, PyObject *value, Py_ssize_t size) {
    GatheredItems items(static_cast<size_t>(size));
    if (!items.ready()) {
        PyErr_NoMemory();
        return Coerced::raised();
    }
    compat::DictInsertions before = compat::insertions_of(value);
    std::optional<Coerced> end =
        convert_members(entry, value, [&](Ref &key, Coerced &c, Py_ssize_t pos) {
            const auto changed = [] {
                return std::optional<Coerced>(Coerced::declined(dr::CONTAINER_CHANGED));
            };
            if (PyDict_GET_SIZE(value) != size || !(compat::insertions_of(value) == before) ||
                items.full())
                return changed();
            // A key of a dict has its hash computed and kept.
            Py_hash_t hash = compat::known_str_hash(key.get());
            if (hash == -1) hash = PyObject_Hash(key.get());
            items.add(key.release(), hash, c.value.release());
            const uint64_t version = compat::insertions_of(value).version;
            if (version != before.version) {
                if (!compat::entries_hold(value, pos, items.keys(), items.count()))
                    return changed();
                before.version = version;
            }
            return std::optional<Coerced>();
        });
    if (end) return std::move(*end);
    PyObject *out = compat::dict_of_str_entries(items.keys(), items.hashes(), items.values(),
                                                items.count(), items.count(), kNoTable);
    if (!out) return Coerced::raised();
    items.given();
    return Coerced::ok(Ref::steal(out));
}
#endif

// DICT fields: a new dict with the same str keys and converted items.
Coerced build_dict(const FieldEntry &entry, PyObject *value) {
    if (!is_exact(value, &PyDict_Type)) return Coerced::declined(dr::NOT_A_DICT);
    const Py_ssize_t size = PyDict_GET_SIZE(value);
    if (entry.max_keys >= 0 && size > entry.max_keys) {
        if (explaining()) note_limit(entry.max_keys, size);
        return Coerced::declined(dr::MAX_KEYS);
    }
#if VELMORA_FAST_RESULT_DICT
    if (compat::str_dict_state > 0) return build_str_dict(entry, value, size);
#endif
    Ref out = Ref::steal(PyDict_New());
    if (!out) return Coerced::raised();
    std::optional<Coerced> end =
        convert_members(entry, value, [&](Ref &key, Coerced &c, Py_ssize_t) {
            if (PyDict_GET_SIZE(value) != size)
                return std::optional<Coerced>(Coerced::declined(dr::CONTAINER_CHANGED));
            if (PyDict_SetItem(out.get(), key.get(), c.value.get()) < 0)
                return std::optional<Coerced>(Coerced::raised());
            return std::optional<Coerced>();
        });
    if (end) return std::move(*end);
    return Coerced::ok(std::move(out));
}

// LIST, SET, TUPLE and kinds without a shape: items converted into a list, then reshaped.
Coerced build_sequence(const FieldEntry &entry, PyObject *value) {
    const bool is_list = is_exact(value, &PyList_Type);
    if (!is_list && !is_exact(value, &PyTuple_Type)) return Coerced::declined(dr::NOT_A_LIST);
    const Py_ssize_t n = Py_SIZE(value);
    // Nothing but this function holds the new list, and the collector is told to leave it alone
    // until it is full, so no Python code (gc.get_objects() included) can meet its empty slots;
    // a list released early frees the slots it has.
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return Coerced::raised();
    PyObject_GC_UnTrack(out.get());

    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!poll_signals()) return Coerced::raised();
        // A callback of an earlier item, or the poll, may have resized the input; never read
        // past its end.
        if (is_list && PyList_GET_SIZE(value) != n) return Coerced::declined(dr::CONTAINER_CHANGED);
        Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
        if (item_kept_as_is(entry, item.get())) {
            PyList_SET_ITEM(out.get(), i, item.release());
            continue;
        }
        Coerced c = entry.coerce_item(entry, item.get());
        if (!c.is_ok()) return item_declined(std::move(c), item.get(), i, nullptr);
        PyList_SET_ITEM(out.get(), i, c.value.release());
    }
    if (is_list && PyList_GET_SIZE(value) != n) return Coerced::declined(dr::CONTAINER_CHANGED);
    PyObject_GC_Track(out.get());
    return finish_sequence(entry, std::move(out));
}

} // namespace

Coerced item_declined(Coerced c, PyObject *item, Py_ssize_t index, PyObject *key) {
    if (c.result == CoerceResult::DECLINE && explaining()) {
        if (item) note_value(item);
        if (key)
            note_key(key);
        else
            note_item(index);
    }
    return c;
}

Coerced finish_sequence(const FieldEntry &entry, Ref out) {
    Ref built;
    switch (entry.container) {
    case ck::LIST:
        built = std::move(out);
        break;
    case ck::SET:
        built = Ref::steal(PySet_New(out.get()));
        if (!built) return Coerced::declined_clearing(dr::UNHASHABLE);
        break;
    case ck::TUPLE:
        built = Ref::steal(PyList_AsTuple(out.get()));
        if (!built) return Coerced::raised();
        break;
    default:
        return Coerced::declined(dr::CONTAINER_NOT_HANDLED);
    }

    if (entry.min_items >= 0 || entry.max_items >= 0) {
        const Py_ssize_t size = PyObject_Size(built.get());
        if (size < 0) return Coerced::declined_clearing(dr::CONVERSION_RAISED);
        const Reason too = entry.min_items >= 0 && size < entry.min_items   ? dr::MIN_ITEMS
                           : entry.max_items >= 0 && size > entry.max_items ? dr::MAX_ITEMS
                                                                            : dr::NONE;
        if (too != dr::NONE) {
            if (explaining())
                note_limit(too == dr::MIN_ITEMS ? entry.min_items : entry.max_items, size);
            return Coerced::declined(too);
        }
    }
    return Coerced::ok(std::move(built));
}

namespace {

// Reads the plan's names from a payload in plan order. A payload built by a parser or a literal
// usually holds the plan's keys in that order, so the reader walks the payload's entries beside
// the plan: when the next entry's key is the name itself, or an exact str equal to it, its value
// is what a lookup would find (a dict holds one entry per key). Any other key, and every name
// after a payload entry the plan does not name, costs a lookup as before.
class PayloadReader {
public:
    explicit PayloadReader(PyObject *payload) : payload_(payload) {
#if VELMORA_FAST_PAYLOAD_WALK
        in_place_ = compat::str_dict_state > 0;
        if (in_place_ && compat::str_entries(payload, entries_, used_)) {
            changes_ = compat::dict_changes(payload);
            table_ = compat::dict_table(payload);
        }
#endif
    }

    // The value under `name` (whose hash is `hash`, or -1 if not known), borrowed; null when
    // absent. `raised` is set when the lookup raised (the exception is pending).
    PyObject *get(PyObject *name, [[maybe_unused]] Py_hash_t hash, bool &raised) {
#if VELMORA_FAST_PAYLOAD_WALK
        if (entries_ && hash != -1 && compat::dict_changes(payload_) == changes_ &&
            compat::dict_table(payload_) == table_)
            return from_table(name, hash, raised);
#endif
        Py_ssize_t next = pos_;
        PyObject *key = nullptr, *value = nullptr;
#if VELMORA_FAST_PAYLOAD_WALK
        if (in_place_) {
            if (compat::dict_next(payload_, &next, &key, &value) && same_key(key, name, hash)) {
                pos_ = next;
                return value;
            }
            return look_up(name, raised);
        }
#endif
        if (PyDict_Next(payload_, &next, &key, &value) && same_key(key, name, -1)) {
            pos_ = next;
            return value;
        }
        return look_up(name, raised);
    }

private:
    PyObject *look_up(PyObject *name, bool &raised) const {
        PyObject *value = PyDict_GetItemWithError(payload_, name);
        raised = !value && PyErr_Occurred();
        return value;
    }

    static bool same_text(PyObject *key, PyObject *name) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        const int kind = PyUnicode_KIND(key);
        return length == PyUnicode_GET_LENGTH(name) && kind == PyUnicode_KIND(name) &&
               same_bytes(PyUnicode_DATA(key), PyUnicode_DATA(name),
                          static_cast<size_t>(length) * static_cast<size_t>(kind));
    }

    static bool same_key(PyObject *key, PyObject *name, [[maybe_unused]] Py_hash_t hash) {
        if (key == name) return true;
        if (!is_exact(key, &PyUnicode_Type) || !is_exact(name, &PyUnicode_Type)) return false;
#if VELMORA_FAST_PAYLOAD_WALK
        // Unequal hashes, unequal text: most keys that are not the name end here.
        if (hash != -1) {
            const Py_hash_t known = compat::known_str_hash(key);
            if (known != -1 && known != hash) return false;
        }
#endif
        return same_text(key, name);
    }

#if VELMORA_FAST_PAYLOAD_WALK
    // The walk over the table of str keys as it was when the walk began, for a plan whose names
    // are unequal exact str with their hashes (the caller has seen that the dict's version tag
    // and table are unchanged, so its entries are the ones read then). Its keys are exact
    // str, each with its hash kept. The name is the next entry's key, or one of the few entries
    // after it, or nowhere: every entry before them holds the name of an earlier field, which
    // this name is not. Past kScanned entries left, a lookup tells. Inlined into the walk: left
    // to the optimiser, the release build calls it per name.
    [[gnu::always_inline]] PyObject *from_table(PyObject *name, Py_hash_t hash, bool &raised) {
        Py_ssize_t i = pos_;
        while (i < used_ && !entries_[i].value)
            ++i;
        if (i < used_ && is_name(entries_[i].key, name, hash)) {
            pos_ = i + 1;
            return entries_[i].value;
        }
        if (used_ - i > kScanned) return look_up(name, raised);
        for (++i; i < used_; ++i)
            if (entries_[i].value && is_name(entries_[i].key, name, hash)) return entries_[i].value;
        return nullptr;
    }
    static bool is_name(PyObject *key, PyObject *name, Py_hash_t hash) {
        return key == name || (compat::known_str_hash(key) == hash && same_text(key, name));
    }
    // Past this many entries left, a lookup costs less than comparing with each.
    static constexpr Py_ssize_t kScanned = 8;
#endif

    PyObject *payload_;
    Py_ssize_t pos_ = 0;
#if VELMORA_FAST_PAYLOAD_WALK
    bool in_place_ = false;
    // The table of str keys when the walk began, and the dict's version tag then; null for any
    // other table. The table is known by its address as well: a key that is not an exact str
    // makes the dict trade it for a general one (and free it) before the key is looked up, and
    // where the lookup then finds the key with the value it has, or raises, the version tag
    // stays as it was.
    const compat::str_dict::Entry *entries_ = nullptr;
    const void *table_ = nullptr;
    Py_ssize_t used_ = 0;
    uint64_t changes_ = 0;
#endif
};

} // namespace

Status field_declined(const FieldEntry &entry, Status s, PyObject *value) {
    if (s.result == CoerceResult::DECLINE && explaining()) {
        if (value) note_value(value);
        note_field(entry.name.get(), entry.code);
    }
    return s;
}

Coerced container_value(const FieldEntry &entry, PyObject *value) {
    return entry.container == ck::DICT ? build_dict(entry, value) : build_sequence(entry, value);
}

Status build_result_shape(FieldPlan &plan) {
    ResultShape &shape = plan.result_shape;
    shape.reset();
#if VELMORA_FAST_RESULT_DICT
    // Whether this interpreter's tables are what dict_of_str_entries() writes.
    const int verified = compat::str_dict_checked();
    if (verified < 0) return Status::raised();
    bool gathered = verified > 0;
    for (const FieldEntry &e : plan.fields)
        gathered = gathered && is_exact(e.name.get(), &PyUnicode_Type);
    if (gathered) {
        // Equal names share one entry of the dict: such a plan sets its values one by one.
        Ref seen = Ref::steal(PyDict_New());
        if (!seen) return Status::raised();
        shape.names.reserve(plan.fields.size());
        shape.hashes.reserve(plan.fields.size());
        for (const FieldEntry &e : plan.fields) {
            PyObject *name = e.name.get();
            const Py_ssize_t before = PyDict_GET_SIZE(seen.get());
            if (PyDict_SetItem(seen.get(), name, Py_None) < 0) {
                shape.reset();
                return Status::raised();
            }
            if (PyDict_GET_SIZE(seen.get()) == before) {
                gathered = false;
                break;
            }
            shape.names.push_back(name);
            shape.hashes.push_back(PyObject_Hash(name)); // a str's, kept by the str: no error
        }
        if (gathered)
            shape.full_table =
                compat::full_str_table(shape.names.data(), shape.hashes.data(), shape.names.size());
        else
            shape.reset();
    }
    shape.gathered = gathered;
#endif
    shape.built = true;
    return Status::passed();
}

ResultDict::ResultDict(const FieldPlan &plan)
    : plan_(plan), gathered_(plan.result_shape.gathered) {}

ResultDict::~ResultDict() {
    if (!values_) return;
    for (size_t i = 0, n = plan_.fields.size(); i < n; ++i)
        Py_XDECREF(values_[i]);
}

Status ResultDict::open() {
    const size_t n = plan_.fields.size();
    if (gathered_) {
        if (n > kInline) {
            heap_.reset(new (std::nothrow) PyObject *[n]);
            if (!heap_) {
                PyErr_NoMemory();
                return Status::raised();
            }
            values_ = heap_.get();
            std::memset(static_cast<void *>(values_), 0, n * sizeof(PyObject *));
        } else {
            // In halves of a size known here, each a few vector stores: one clear of the whole
            // is compiled as a string instruction, slower to start than the rest of the set-up.
            std::memset(static_cast<void *>(inline_), 0, sizeof(inline_) / 2);
            std::memset(static_cast<void *>(inline_ + kInline / 2), 0, sizeof(inline_) / 2);
            values_ = inline_;
        }
        return Status::passed();
    }
    // Sized for every field at once: growing it field by field costs more than filling it.
    dict_ = Ref::steal(compat::dict_with_room(static_cast<Py_ssize_t>(n)));
    return dict_ ? Status::passed() : Status::raised();
}

Coerced ResultDict::finish() {
#if VELMORA_FAST_RESULT_DICT
    if (gathered_) {
        const ResultShape &shape = plan_.result_shape;
        PyObject *dict =
            compat::dict_of_str_entries(shape.names.data(), shape.hashes.data(), values_,
                                        plan_.fields.size(), used_, shape.full_table);
        if (!dict) return Coerced::raised();
        values_ = nullptr; // the dict's now
        return Coerced::ok(Ref::steal(dict));
    }
#endif
    return Coerced::ok(std::move(dict_));
}

// A plan may nest itself and a payload may contain itself: the interpreter's own recursion
// guard turns unbounded depth into RecursionError instead of a C stack overflow, and where the
// thread's stack runs short first (a small thread stack) the call declines.
Coerced coerce_nested(const FieldEntry &entry, PyObject *value) {
    if (!is_exact(value, &PyDict_Type)) return Coerced::declined(dr::NOT_A_DICT);
    if (!entry.nested_native) return Coerced::declined(dr::CONFIG_MISSING);
    if (__builtin_expect(!stack_room(), 0)) {
        note_stack_detail();
        return Coerced::declined(dr::TOO_DEEP);
    }
    if (Py_EnterRecursiveCall(" while validating a nested payload")) return Coerced::raised();
    Coerced c = validate_payload(*entry.nested_native, value);
    Py_LeaveRecursiveCall();
    return c;
}

Coerced validate_payload(FieldPlan &plan, PyObject *payload) {
    if (!is_exact(payload, &PyDict_Type)) {
        if (explaining()) note_value(payload);
        return Coerced::declined(dr::NOT_A_DICT);
    }
    RunningGuard<FieldPlan> running(plan);
    if (!result_shape_of(plan).ok()) return Coerced::raised();
    ResultDict result(plan);
    if (!result.open().ok()) return Coerced::raised();

    PayloadReader reader(payload);
    // Read once: nothing may change the plan while it runs.
    const FieldEntry *const fields = plan.fields.data();
    const size_t n = plan.fields.size();
    const Py_hash_t *hashes =
        plan.result_shape.gathered ? plan.result_shape.hashes.data() : nullptr;
    for (size_t i = 0; i < n; ++i) {
        const FieldEntry &entry = fields[i];
        if (!poll_signals()) return Coerced::raised();
        // A reference of its own: the payload's may go while Python code runs in a conversion.
        // A value kept as it is goes into the result with it.
        bool raised = false;
        Ref value = Ref::borrow(reader.get(entry.name.get(), hashes ? hashes[i] : -1, raised));
        if (raised) return Coerced::raised();
        const Status s = store_field(result, i, entry, std::move(value));
        if (!s.ok()) return s;
    }
    return result.finish();
}

} // namespace velmora
