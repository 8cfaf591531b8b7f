#pragma once

// Every read of the interpreter's internals goes through this header: fields of structures that
// the stable API does not promise, and private functions. Each fast path that needs them is
// compiled in only for the interpreter versions its reads were checked against (3.12 and 3.13);
// elsewhere, or with VELMORA_PLAIN_PATHS defined, only the original call is built, so a build for
// a later version compiles and gives the same results, only slower.

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if !defined(VELMORA_PLAIN_PATHS) && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define VELMORA_VERIFIED_INTERPRETER 1
#else
#define VELMORA_VERIFIED_INTERPRETER 0
#endif

// One switch per fast path, each naming the versions it was verified on.
// The JSON route: function, code and thread-state fields, dict watchers, type version tags.
#define VELMORA_FAST_JSON_ROUTE VELMORA_VERIFIED_INTERPRETER
// The ISO date, datetime and time parsers, checked against those versions' fromisoformat.
#define VELMORA_FAST_ISO_PARSERS VELMORA_VERIFIED_INTERPRETER
// A UUID's integer from its 16 bytes (_PyLong_FromByteArray) instead of from its hex text.
#define VELMORA_FAST_UUID_INT_FROM_BYTES VELMORA_VERIFIED_INTERPRETER
// A UUID's two slots written at their member offsets instead of through their descriptors.
#define VELMORA_FAST_UUID_SLOT_WRITES VELMORA_VERIFIED_INTERPRETER
// isinstance(value, cls) answered by the subtype test where type.__instancecheck__ would be.
#define VELMORA_FAST_ISINSTANCE VELMORA_VERIFIED_INTERPRETER
// A compiled pattern's search method found once on re.Pattern.
#define VELMORA_FAST_PATTERN_SEARCH VELMORA_VERIFIED_INTERPRETER
// _original_values stored straight into an instance's dict where no descriptor claims it.
#define VELMORA_FAST_ORIGINAL_VALUES_STORE VELMORA_VERIFIED_INTERPRETER
// A validated payload's dict sized for every field at once (_PyDict_NewPresized).
#define VELMORA_FAST_PRESIZED_DICT VELMORA_VERIFIED_INTERPRETER
// A foreign-key placeholder class with a Python __init__ constructed without calling the class.
#define VELMORA_FAST_PLACEHOLDER_INIT VELMORA_VERIFIED_INTERPRETER
// dump_json's reads: attributes looked up without raising for a missing one, classes' attributes
// found on the MRO through the type cache, a UUID's integer as 16 bytes, per-class verdicts kept
// by type version tag.
#define VELMORA_FAST_DUMP_READS VELMORA_VERIFIED_INTERPRETER
// The JSON reader's recursion budget read once per document from the thread state, instead of a
// level taken and given back through the C API per container.
#define VELMORA_FAST_READER_BUDGET VELMORA_VERIFIED_INTERPRETER
// A validated payload's dict made whole from its entries: its str-keys table written as setting
// the entries one by one would leave it, instead of one insertion per field. Not on builds that
// count references in total or run without the GIL, whose tables and counts differ.
#if VELMORA_VERIFIED_INTERPRETER && !defined(Py_REF_DEBUG) && !defined(Py_GIL_DISABLED)
#define VELMORA_FAST_RESULT_DICT 1
#else
#define VELMORA_FAST_RESULT_DICT 0
#endif
// A payload's str-keys table read in place, in its order, where PyDict_Next would read it, and a
// key's cached hash compared before its text: on the interpreters and tables that result_dict's
// check verifies.
#define VELMORA_FAST_PAYLOAD_WALK VELMORA_FAST_RESULT_DICT
// An ENUM field's maps read once into a table of their str keys' UTF-8 bytes, used while the
// dicts' version tags and the enum's metaclass's type version tag say that nothing changed.
#define VELMORA_FAST_ENUM_TEXT VELMORA_VERIFIED_INTERPRETER
// The dates, datetimes, timezones and timedeltas that the ISO parsers make, written in place (the
// timezone's private layout included) instead of through the datetime C API's constructors, once
// a check at start-up finds them laid out as written.
#define VELMORA_FAST_ISO_OBJECTS VELMORA_FAST_ISO_PARSERS
// With them, their headers written in place (the type and a count of one) while nothing watches
// new objects, as _Py_NewReference writes them then. Not on builds that count or list every
// object, or run without the GIL, whose headers differ.
#if VELMORA_FAST_ISO_OBJECTS && !defined(Py_REF_DEBUG) && !defined(Py_TRACE_REFS) &&               \
    !defined(Py_GIL_DISABLED)
#define VELMORA_FAST_NEW_HEADERS 1
#else
#define VELMORA_FAST_NEW_HEADERS 0
#endif
// The ASCII str that the JSON reader makes written in place, as PyUnicode_New lays a compact
// ASCII str out, once a check finds the interpreter's own laid out so. Not on builds without the
// GIL, whose str header differs.
#if VELMORA_VERIFIED_INTERPRETER && !defined(Py_GIL_DISABLED)
#define VELMORA_FAST_ASCII_STR 1
#else
#define VELMORA_FAST_ASCII_STR 0
#endif
// An int of one 30-bit digit read from its tag and digit (the unstable API's compact value)
// instead of through PyLong_AsLongLongAndOverflow, to compare it with a field's bounds.
#define VELMORA_FAST_COMPACT_INT VELMORA_VERIFIED_INTERPRETER

namespace velmora::compat {

struct FastPath {
    const char *name;
    bool built;
};

// What this build runs, in the order the diagnostics report it.
constexpr FastPath fast_paths[] = {
    {"json_route", VELMORA_FAST_JSON_ROUTE},
    {"iso_parsers", VELMORA_FAST_ISO_PARSERS},
    {"uuid_int_from_bytes", VELMORA_FAST_UUID_INT_FROM_BYTES},
    {"uuid_slot_writes", VELMORA_FAST_UUID_SLOT_WRITES},
    {"isinstance", VELMORA_FAST_ISINSTANCE},
    {"pattern_search", VELMORA_FAST_PATTERN_SEARCH},
    {"original_values_store", VELMORA_FAST_ORIGINAL_VALUES_STORE},
    {"presized_dict", VELMORA_FAST_PRESIZED_DICT},
    {"placeholder_init", VELMORA_FAST_PLACEHOLDER_INIT},
    {"dump_reads", VELMORA_FAST_DUMP_READS},
    {"reader_budget", VELMORA_FAST_READER_BUDGET},
    {"result_dict", VELMORA_FAST_RESULT_DICT},
    {"payload_walk", VELMORA_FAST_PAYLOAD_WALK},
    {"enum_text", VELMORA_FAST_ENUM_TEXT},
    {"iso_objects", VELMORA_FAST_ISO_OBJECTS},
    {"ascii_str", VELMORA_FAST_ASCII_STR},
    {"compact_int", VELMORA_FAST_COMPACT_INT},
};

// An exact int's value when it fits in 64 bits; false for a larger one.
inline bool int64_of(PyObject *number, int64_t &out) {
#if VELMORA_FAST_COMPACT_INT
    const auto *n = reinterpret_cast<PyLongObject *>(number);
    if (PyUnstable_Long_IsCompact(n)) {
        out = PyUnstable_Long_CompactValue(n);
        return true;
    }
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    out = v;
    return !overflow;
}

#if VELMORA_FAST_ISINSTANCE || VELMORA_FAST_PATTERN_SEARCH ||                                      \
    VELMORA_FAST_ORIGINAL_VALUES_STORE || VELMORA_FAST_PLACEHOLDER_INIT ||                         \
    VELMORA_FAST_DUMP_READS || VELMORA_FAST_ENUM_TEXT
// The attribute that lookup on the type finds on its MRO, borrowed, without calling descriptors
// or raising; null when no class defines it.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}
#endif

#if VELMORA_FAST_JSON_ROUTE || VELMORA_FAST_ORIGINAL_VALUES_STORE || VELMORA_FAST_DUMP_READS ||    \
    VELMORA_FAST_ENUM_TEXT
// Changes with any change to the type or a class on its MRO; 0 when the type has none.
inline unsigned int version_tag(PyTypeObject *type) { return type->tp_version_tag; }
#endif

#if VELMORA_FAST_ENUM_TEXT
// A number that every change to the dict replaces with one no dict has had (3.12 and 3.13 draw
// it from one counter of the interpreter's, on every insertion, deletion, value replaced, clear
// and update). Deprecated for extensions since 3.12, gone in 3.14: read only behind the fence.
inline uint64_t dict_version(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
// Keys and values in the dict's own table. A split table's values may be an instance's inline
// attributes, which 3.13 stores without a new version.
inline bool dict_is_combined(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_values == nullptr;
}
#endif

#if VELMORA_FAST_UUID_INT_FROM_BYTES
// The non-negative integer hi * 2**64 + lo, from its 16 bytes in one step (the words as this
// little-endian machine stores them).
inline PyObject *long_from_u128(uint64_t hi, uint64_t lo) {
    unsigned char bytes[16];
    std::memcpy(bytes, &lo, 8);
    std::memcpy(bytes + 8, &hi, 8);
    return _PyLong_FromByteArray(bytes, sizeof bytes, /*little_endian=*/1, /*is_signed=*/0);
}
#endif

#if VELMORA_FAST_UUID_SLOT_WRITES
// The offset of a writable __slots__ member holding an object, or 0 for any other descriptor.
inline Py_ssize_t object_slot_offset(PyObject *descr) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY)) return 0;
    return member->offset;
}
#endif

#if VELMORA_FAST_DUMP_READS
// getattr(o, name) for a str name: 1 with a new reference in `out`, 0 when o has no such
// attribute (no AttributeError is made), -1 with an exception set.
inline int optional_attr(PyObject *o, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, out);
#else
    return _PyObject_LookupAttr(o, name, out);
#endif
}

// The instance's __dict__ once it has been made, borrowed; null while the instance keeps its
// attributes without one (3.12's inline values), or has no dict. Never makes one.
inline PyObject *made_instance_dict(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#if PY_VERSION_HEX >= 0x030D0000
        // _PyObject_ManagedDictPointer: a dict pointer three words before the object.
        return reinterpret_cast<PyObject **>(o)[-3];
#else
        // _PyObject_DictOrValuesPointer: the dict, or the inline values tagged by their low bit.
        const uintptr_t word = reinterpret_cast<uintptr_t *>(o)[-3];
        return (word & 1) ? nullptr : reinterpret_cast<PyObject *>(word);
#endif
    }
    if (type->tp_dictoffset > 0)
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + type->tp_dictoffset);
    return nullptr;
}

// Where a __slots__ member holding an object is read: its offset in the instance, or 0 for any
// other descriptor.
inline Py_ssize_t readable_slot_offset(PyObject *descr) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_RELATIVE_OFFSET)) return 0;
    return member->offset;
}

// The class a member descriptor belongs to (its instances only may be read through it).
inline PyTypeObject *descriptor_class(PyObject *descr) {
    return reinterpret_cast<PyDescrObject *>(descr)->d_type;
}

// A non-negative int below 2**128 as two words, read from its 30-bit digits in place; false
// (nothing set) for any other int.
inline bool u128_of_long(PyObject *v, uint64_t &hi, uint64_t &lo) {
    const auto *number = reinterpret_cast<const PyLongObject *>(v);
    const uintptr_t tag = number->long_value.lv_tag;
    if ((tag & 3) == 2) return false; // negative
    const size_t n = tag >> 3;        // the number of digits
    const digit *digits = number->long_value.ob_digit;
    if (n > 5 || (n == 5 && (digits[4] >> 8))) return false;
    unsigned __int128 value = 0;
    for (size_t i = n; i-- > 0;)
        value = (value << PyLong_SHIFT) | digits[i];
    hi = static_cast<uint64_t>(value >> 64);
    lo = static_cast<uint64_t>(value);
    return true;
}
#endif

#if VELMORA_FAST_READER_BUDGET
// The C recursion levels left to the running thread: Py_EnterRecursiveCall() fails once it is 0.
inline int c_recursion_left() { return PyThreadState_Get()->c_recursion_remaining; }
#endif

// An empty dict with room for n items.
inline PyObject *dict_with_room(Py_ssize_t n) {
#if VELMORA_FAST_PRESIZED_DICT
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

#if VELMORA_FAST_JSON_ROUTE
// The thread's tracer or profiler (sys.settrace, sys.setprofile) is set.
inline bool traced(PyThreadState *ts) { return ts->c_tracefunc || ts->c_profilefunc; }

// Whether `frames` more Python frames and `c_units` more C recursion levels fit.
inline bool recursion_room(PyThreadState *ts, int frames, int c_units) {
    return ts->py_recursion_remaining >= frames && ts->c_recursion_remaining > c_units;
}

// Takes (n > 0) or gives back (n < 0) C recursion levels.
inline void take_c_recursion(PyThreadState *ts, int n) { ts->c_recursion_remaining -= n; }

inline PyObject **instance_dict_slot(PyObject *o) { return _PyObject_GetDictPtr(o); }

// A plain function's parts that Python code can replace.
inline PyObject *function_code(PyObject *fn) {
    return reinterpret_cast<PyFunctionObject *>(fn)->func_code;
}
inline PyObject *function_defaults(PyObject *fn) {
    return reinterpret_cast<PyFunctionObject *>(fn)->func_defaults;
}
inline PyObject *function_kwdefaults(PyObject *fn) {
    return reinterpret_cast<PyFunctionObject *>(fn)->func_kwdefaults;
}
inline PyObject *function_builtins(PyObject *fn) {
    return reinterpret_cast<PyFunctionObject *>(fn)->func_builtins;
}
inline PyObject *code_qualname(PyObject *code) {
    return reinterpret_cast<PyCodeObject *>(code)->co_qualname;
}
inline PyObject *code_names(PyObject *code) {
    return reinterpret_cast<PyCodeObject *>(code)->co_names;
}

// The instrumentation version that the interpreter's monitoring state has reached. Code that is
// executing carries it: a function is brought up to date before its first instruction runs, and
// every code on any thread's stack is updated when a tool's events change. So the code of the
// thread's innermost Python frame, the one that called into the engine, tells it; false when no
// Python frame is running. The frame is read in place, without making a frame object: its first
// field is its code (3.12's f_code, 3.13's f_executable).
inline bool instrumentation_version(PyThreadState *ts, uint64_t &version) {
#if PY_VERSION_HEX >= 0x030D0000
    const void *frame = ts->current_frame;
#else
    const void *frame = ts->cframe ? ts->cframe->current_frame : nullptr;
#endif
    if (!frame) return false;
    PyObject *code = *static_cast<PyObject *const *>(frame);
    if (!code || !PyCode_Check(code)) return false;
    version = reinterpret_cast<const PyCodeObject *>(code)->_co_instrumentation_version;
    return true;
}

// Whether a sys.monitoring tool (sys.settrace and sys.setprofile included, which are tools too)
// may be told of events in `code`: its instrumentation is not of `version` (events changed since
// the code last ran, so what it records is stale), or some tool has an event set on it, globally
// or for this code alone. The events not listed per code (raises, unwinds) fire only on the
// paths where the original call raises.
inline bool may_be_monitored(PyObject *code, uint64_t version) {
    const auto *c = reinterpret_cast<const PyCodeObject *>(code);
    if (c->_co_instrumentation_version != version) return true;
    const _PyCoMonitoringData *data = c->_co_monitoring;
    if (!data) return false;
    for (int e = 0; e < _PY_MONITORING_LOCAL_EVENTS; ++e)
        if (data->active_monitors.tools[e]) return true;
    return false;
}
#endif

#if VELMORA_FAST_RESULT_DICT
// A dict made whole from str keys and their values. The dict's combined table of str keys, as
// 3.12's and 3.13's Include/internal/pycore_dict.h lay it out: a header, the hash index (one
// signed integer per bucket, the entry's position or -1), then the entries (key, value) in
// insertion order, room for two thirds of the buckets. Objects/dictobject.c allocates it with
// the allocator named below and frees it (or keeps it for reuse, at the smallest size) when the
// dict goes. str_dict_verified() checks all of this against dicts the interpreter fills.
namespace str_dict {

struct KeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct Entry {
    PyObject *key;
    PyObject *value;
};
constexpr uint8_t kStrKeys = 1; // DICT_KEYS_UNICODE
constexpr uint8_t kMinLog2Size = 3;
constexpr unsigned kPerturbShift = 5;

inline void *alloc_keys(size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyMem_Malloc(n);
#else
    return PyObject_Malloc(n);
#endif
}
inline void free_keys(void *p) {
#if PY_VERSION_HEX >= 0x030D0000
    PyMem_Free(p);
#else
    PyObject_Free(p);
#endif
}

constexpr size_t usable_fraction(size_t buckets) { return (buckets << 1) / 3; }
constexpr uint8_t log2_index_bytes(uint8_t log2_size) {
    return log2_size < 8    ? log2_size
           : log2_size < 16 ? static_cast<uint8_t>(log2_size + 1)
           : log2_size < 32 ? static_cast<uint8_t>(log2_size + 2)
                            : static_cast<uint8_t>(log2_size + 3);
}
// calculate_log2_keysize(): the size that a table growing for `minsize` takes.
constexpr uint8_t log2_keysize(size_t minsize) {
    const size_t m = ((minsize | 8) - 1) | 7; // never 0
    return static_cast<uint8_t>(64 - __builtin_clzll(m));
}
// The table that setting n distinct str keys one by one into an empty dict ends with: it starts
// at 8 buckets and, each time it is full, grows for three times the keys it holds.
constexpr uint8_t filled_log2_size(size_t n) {
    uint8_t log2 = kMinLog2Size;
    while (n > usable_fraction(size_t{1} << log2))
        log2 = log2_keysize(usable_fraction(size_t{1} << log2) * 3);
    return log2;
}
constexpr size_t keys_bytes(uint8_t log2_size) {
    return sizeof(KeysHead) + (size_t{1} << log2_index_bytes(log2_size)) +
           usable_fraction(size_t{1} << log2_size) * sizeof(Entry);
}

// The entries of the set values, in order, each indexed in the first free bucket of its key's
// probe sequence, as an insertion's find_empty_slot() finds it; whether the collector must
// track the dict for them. With no values, every key's entry is made, without a value or a
// reference of its own: the table that dict_of_str_entries() copies.
template <bool kValues, class Index>
inline bool put_entries(Index *index, size_t mask, Entry *entries, PyObject *const *keys,
                        const Py_hash_t *hashes, PyObject *const *values, size_t n);

// What the collector asks of a value set into a dict before it tracks the dict
// (_PyObject_GC_MAY_BE_TRACKED).
inline bool may_be_tracked(PyObject *v) {
    PyTypeObject *type = Py_TYPE(v);
    if (!PyType_IS_GC(type) || (type->tp_is_gc && !type->tp_is_gc(v))) return false;
    return type != &PyTuple_Type || PyObject_GC_IsTracked(v);
}

template <bool kValues, class Index>
inline bool put_entries(Index *index, size_t mask, Entry *entries, PyObject *const *keys,
                        const Py_hash_t *hashes, PyObject *const *values, size_t n) {
    bool track = false;
    size_t ix = 0;
    for (size_t k = 0; k < n; ++k) {
        PyObject *value = kValues ? values[k] : nullptr;
        if (kValues && !value) continue;
        const auto hash = static_cast<size_t>(hashes[k]);
        size_t i = hash & mask;
        for (size_t perturb = hash; index[i] >= 0;) {
            perturb >>= kPerturbShift;
            i = (i * 5 + perturb + 1) & mask;
        }
        index[i] = static_cast<Index>(ix);
        entries[ix].key = kValues ? Py_NewRef(keys[k]) : keys[k];
        entries[ix].value = value;
        if (kValues) track = track || may_be_tracked(value);
        ++ix;
    }
    return track;
}

// Writes into `head` (keys_bytes(log2) bytes) the table of a dict of `used` entries: the set
// values (all n keys without values if there are none). Whether the collector must track it.
inline bool write_table(KeysHead *head, uint8_t log2, PyObject *const *keys,
                        const Py_hash_t *hashes, PyObject *const *values, size_t n, size_t used) {
    const size_t index_bytes = size_t{1} << log2_index_bytes(log2);
    const size_t room = usable_fraction(size_t{1} << log2);
    head->refcnt = 1;
    head->log2_size = log2;
    head->log2_index_bytes = log2_index_bytes(log2);
    head->kind = kStrKeys;
    head->version = 0;
    head->usable = static_cast<Py_ssize_t>(room - used);
    head->nentries = static_cast<Py_ssize_t>(used);
    char *index = reinterpret_cast<char *>(head + 1);
    std::memset(index, 0xff, index_bytes);
    auto *entries = reinterpret_cast<Entry *>(index + index_bytes);
    const size_t mask = (size_t{1} << log2) - 1;
    const auto put = [&](auto *typed_index) {
        return values ? put_entries<true>(typed_index, mask, entries, keys, hashes, values, n)
                      : put_entries<false>(typed_index, mask, entries, keys, hashes, values, n);
    };
    const bool track = log2 < 8    ? put(reinterpret_cast<int8_t *>(index))
                       : log2 < 16 ? put(reinterpret_cast<int16_t *>(index))
                       : log2 < 32 ? put(reinterpret_cast<int32_t *>(index))
                                   : put(reinterpret_cast<int64_t *>(index));
    std::memset(static_cast<void *>(entries + used), 0, (room - used) * sizeof(Entry));
    return track;
}

} // namespace str_dict

// The table that dict_of_str_entries() copies when every one of the n keys has a value, made
// once per plan: keys_bytes(filled_log2_size(n)) bytes, the keys borrowed.
inline std::vector<unsigned char> full_str_table(PyObject *const *keys, const Py_hash_t *hashes,
                                                 size_t n) {
    if (n == 0) return {};
    const uint8_t log2 = str_dict::filled_log2_size(n);
    std::vector<unsigned char> table(str_dict::keys_bytes(log2));
    str_dict::write_table(reinterpret_cast<str_dict::KeysHead *>(table.data()), log2, keys, hashes,
                          nullptr, n, n);
    return table;
}

// A new dict of the entries keys[k]: values[k] for each k < n whose value is set (`used` of
// them), in that order: exactly the dict that setting them one by one into an empty dict makes,
// down to its table, its size and the collector's tracking. The keys are distinct exact str
// whose hashes are `hashes`; `full` is their full_str_table() (or empty). The dict takes the
// references of the values, which stay the caller's on failure.
inline PyObject *dict_of_str_entries(PyObject *const *keys, const Py_hash_t *hashes,
                                     PyObject *const *values, size_t n, size_t used,
                                     const std::vector<unsigned char> &full) {
    namespace sd = str_dict;
    PyObject *dict = PyDict_New();
    if (!dict || used == 0) return dict;
    const uint8_t log2 = sd::filled_log2_size(used);
    const size_t bytes = sd::keys_bytes(log2);
    auto *head = static_cast<sd::KeysHead *>(sd::alloc_keys(bytes));
    if (!head) {
        Py_DECREF(dict);
        return PyErr_NoMemory();
    }
    bool track = false;
    if (used == n && full.size() == bytes) {
        // Every key: the table is the plan's own, with the values written in. Each key's
        // reference is taken from the keys in hand (entry k is key k's), not read back from the
        // copy, where each load would wait for the copy's wide stores.
        std::memcpy(static_cast<void *>(head), full.data(), bytes);
        auto *entries = reinterpret_cast<sd::Entry *>(reinterpret_cast<char *>(head + 1) +
                                                      (size_t{1} << sd::log2_index_bytes(log2)));
        for (size_t k = 0; k < n; ++k) {
            Py_INCREF(keys[k]);
            entries[k].value = values[k];
            track = track || sd::may_be_tracked(values[k]);
        }
    } else {
        track = sd::write_table(head, log2, keys, hashes, values, n, used);
    }
    // PyDict_New()'s empty table is immortal: nothing to release.
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    d->ma_keys = reinterpret_cast<PyDictKeysObject *>(head);
    d->ma_used = static_cast<Py_ssize_t>(used);
    if (track) PyObject_GC_Track(dict);
    return dict;
}

inline int str_dict_verified();

// str_dict_verified(), asked once: 1 yes, 0 no, -1 with an exception set (asked again next time).
inline int str_dict_state = -1;
inline int str_dict_checked() {
    if (str_dict_state < 0) str_dict_state = str_dict_verified();
    return str_dict_state;
}

// Whether dict_of_str_entries() makes, on this interpreter, byte for byte the table that
// setting the same entries one by one leaves: checked once, at sizes on both sides of each
// growth and with a value the collector tracks. -1 with an exception set if the check could
// not be made.
inline int str_dict_verified() {
    constexpr size_t kMost = 44; // past three growths, at 5, 10 and 21 keys
    PyObject *keys[kMost] = {};
    Py_hash_t hashes[kMost];
    PyObject *values[kMost] = {};
    int verdict = 1;
    for (size_t i = 0; i < kMost && verdict == 1; ++i) {
        keys[i] = PyUnicode_FromFormat("velmora-%zu", i);
        values[i] = i % 7 == 3 ? PyList_New(0) : PyLong_FromSize_t(i);
        if (!keys[i] || !values[i] || (hashes[i] = PyObject_Hash(keys[i])) == -1) verdict = -1;
    }
    for (size_t n = 0; n <= kMost && verdict == 1; ++n) {
        PyObject *filled = PyDict_New();
        for (size_t i = 0; filled && i < n; ++i)
            if (PyDict_SetItem(filled, keys[i], values[i]) < 0) Py_CLEAR(filled);
        for (size_t i = 0; i < n; ++i)
            Py_INCREF(values[i]);
        // Made through the plan's full table at odd sizes, key by key at even ones.
        const std::vector<unsigned char> full =
            n % 2 ? full_str_table(keys, hashes, n) : std::vector<unsigned char>();
        PyObject *made = filled ? dict_of_str_entries(keys, hashes, values, n, n, full) : nullptr;
        if (!made)
            for (size_t i = 0; i < n; ++i)
                Py_DECREF(values[i]);
        if (!filled || !made) {
            verdict = -1;
        } else {
            const auto *a = reinterpret_cast<PyDictObject *>(filled);
            const auto *b = reinterpret_cast<PyDictObject *>(made);
            bool same = a->ma_used == b->ma_used && !a->ma_values && !b->ma_values &&
                        PyObject_GC_IsTracked(filled) == PyObject_GC_IsTracked(made);
            if (same && n > 0) {
                // Field by field, then the index and the entries: the header has a byte of
                // padding that nothing sets.
                const auto *ka = reinterpret_cast<const str_dict::KeysHead *>(a->ma_keys);
                const auto *kb = reinterpret_cast<const str_dict::KeysHead *>(b->ma_keys);
                same = ka->refcnt == kb->refcnt && ka->log2_size == kb->log2_size &&
                       ka->log2_index_bytes == kb->log2_index_bytes && ka->kind == kb->kind &&
                       ka->version == kb->version && ka->usable == kb->usable &&
                       ka->nentries == kb->nentries &&
                       std::memcmp(ka + 1, kb + 1,
                                   str_dict::keys_bytes(ka->log2_size) -
                                       sizeof(str_dict::KeysHead)) == 0;
            } else if (same) {
                same = a->ma_keys == b->ma_keys;
            }
            if (!same) verdict = 0;
        }
        Py_XDECREF(filled);
        Py_XDECREF(made);
    }
    for (size_t i = 0; i < kMost; ++i) {
        Py_XDECREF(keys[i]);
        Py_XDECREF(values[i]);
    }
    return verdict;
}
#endif

#if VELMORA_FAST_PAYLOAD_WALK
// PyDict_Next(dict, pos, key, value) for a dict with a combined table of str keys, the kind
// that json.loads and literals make (other tables take the call): the entry at *pos or the next
// one holding a value, borrowed. A table changed between two calls is read as it is then,
// within its entries. Only once str_dict_checked() said yes.
inline bool dict_next(PyObject *dict, Py_ssize_t *pos, PyObject **key, PyObject **value) {
    const auto *d = reinterpret_cast<const PyDictObject *>(dict);
    const auto *head = reinterpret_cast<const str_dict::KeysHead *>(d->ma_keys);
    if (d->ma_values || head->kind != str_dict::kStrKeys) return PyDict_Next(dict, pos, key, value);
    const auto *e = reinterpret_cast<const str_dict::Entry *>(
        reinterpret_cast<const char *>(head + 1) + (size_t{1} << head->log2_index_bytes));
    const Py_ssize_t n = head->nentries;
    Py_ssize_t i = *pos;
    if (i < 0) return false;
    while (i < n && !e[i].value)
        ++i;
    if (i >= n) return false;
    *key = e[i].key;
    *value = e[i].value;
    *pos = i + 1;
    return true;
}

// The entries of a dict with a combined table of str keys, in their places (a deleted one holds
// no value; dict_next()'s positions index them), and how many the table has used; false for any
// other table.
inline bool str_entries(PyObject *dict, const str_dict::Entry *&entries, Py_ssize_t &used) {
    const auto *d = reinterpret_cast<const PyDictObject *>(dict);
    const auto *head = reinterpret_cast<const str_dict::KeysHead *>(d->ma_keys);
    if (d->ma_values || head->kind != str_dict::kStrKeys) return false;
    entries = reinterpret_cast<const str_dict::Entry *>(reinterpret_cast<const char *>(head + 1) +
                                                        (size_t{1} << head->log2_index_bytes));
    used = head->nentries;
    return true;
}

// The dict's table of keys, by its address (which it keeps while the dict has it).
inline const void *dict_table(PyObject *dict) {
    return reinterpret_cast<const PyDictObject *>(dict)->ma_keys;
}

// A number that every change to the dict's entries replaces with one no dict has had (its
// deprecated version tag, which 3.12 and 3.13 keep so); a table traded for a general one before
// a lookup that then changes nothing keeps it.
inline uint64_t dict_changes(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

#if VELMORA_FAST_RESULT_DICT
// What any insertion into a dict changes: its table, or the entries its table has used (a
// deletion leaves them, a value set under a key it has changes neither). Only once
// str_dict_checked() said yes.
// A table freed by a clear can come back at the same address, as large and as full, with its
// keys in other places: `version`, which every change to the dict replaces, tells that something
// happened, and entries_hold() whether the places read so far still hold what was read there.
struct DictInsertions {
    const void *table;
    Py_ssize_t entries;
    uint64_t version;
    bool operator==(const DictInsertions &o) const {
        return table == o.table && entries == o.entries;
    }
};
inline DictInsertions insertions_of(PyObject *dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const uint64_t version = d->ma_version_tag;
#pragma GCC diagnostic pop
    return {d->ma_keys, reinterpret_cast<const str_dict::KeysHead *>(d->ma_keys)->nentries,
            version};
}
// Whether PyDict_Next(), from the start up to `pos`, shows the n keys `keys` in that order.
inline bool entries_hold(PyObject *dict, Py_ssize_t pos, PyObject *const *keys, size_t n) {
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *value = nullptr;
    size_t k = 0;
    while (at < pos && PyDict_Next(dict, &at, &key, &value))
        if (k == n || key != keys[k++]) return false;
    return k == n && at == pos;
}
#endif

// An exact str's hash when it has been computed (a dict's key always has it), else -1.
inline Py_hash_t known_str_hash(PyObject *s) { return reinterpret_cast<PyASCIIObject *>(s)->hash; }
#endif

#if VELMORA_FAST_ASCII_STR
// The `size` bytes at `from` copied in moves of a fixed size, the last overlapping the one before,
// none outside either range: most string tokens are a few bytes, where the call to memcpy costs
// more than the copy.
inline void copy_short(char *to, const char *from, size_t size) {
    const auto move = [to, from](size_t at, auto word) {
        std::memcpy(&word, from + at, sizeof word);
        std::memcpy(to + at, &word, sizeof word);
    };
    struct Bytes16 {
        uint64_t lo, hi;
    };
    if (size > 32) {
        std::memcpy(to, from, size);
    } else if (size >= 16) {
        move(0, Bytes16{});
        move(size - 16, Bytes16{});
    } else if (size >= 8) {
        move(0, uint64_t{});
        move(size - 8, uint64_t{});
    } else if (size >= 4) {
        move(0, uint32_t{});
        move(size - 4, uint32_t{});
    } else {
        for (size_t i = 0; i < size; ++i)
            to[i] = from[i];
    }
}

#if VELMORA_FAST_NEW_HEADERS
inline bool new_objects_unwatched();
inline void write_new_header(PyObject *o, PyTypeObject *type);
#endif

// A new str of the `size` ASCII bytes at `text` (size > 1), written as 3.12's and 3.13's
// PyUnicode_New(size, 127) leaves it before its characters are copied in: one block from
// PyObject_Malloc (which unicode_dealloc frees through tp_free), the header, the characters and
// a terminating zero. Only once ascii_str_checked() said yes. The header is written in place
// while nothing watches new objects (asked per str: a collection that an allocation starts can
// run Python code between two of them).
inline PyObject *new_ascii_str(const char *text, size_t size) {
    void *memory = PyObject_Malloc(sizeof(PyASCIIObject) + size + 1);
    if (!memory) return PyErr_NoMemory();
    auto *s = static_cast<PyObject *>(memory);
#if VELMORA_FAST_NEW_HEADERS
    if (new_objects_unwatched())
        write_new_header(s, &PyUnicode_Type);
    else
        PyObject_Init(s, &PyUnicode_Type);
#else
    PyObject_Init(s, &PyUnicode_Type);
#endif
    auto *a = reinterpret_cast<PyASCIIObject *>(s);
    a->length = static_cast<Py_ssize_t>(size);
    a->hash = -1;
    a->state.interned = 0;
    a->state.kind = PyUnicode_1BYTE_KIND;
    a->state.compact = 1;
    a->state.ascii = 1;
    a->state.statically_allocated = 0;
    char *data = reinterpret_cast<char *>(a + 1);
    copy_short(data, text, size);
    data[size] = '\0';
    return s;
}

// Whether new_ascii_str() makes what PyUnicode_New does: 1 yes, 0 no, -1 with an exception set
// if the check could not be made.
inline int ascii_str_verified() {
    if (PyUnicode_Type.tp_free != PyObject_Free) return 0;
    int verdict = 1;
    for (const char *text : {"ab", "velmora", "a longer text, past a word or two"}) {
        const size_t size = std::strlen(text);
        PyObject *theirs = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        PyObject *ours = theirs ? new_ascii_str(text, size) : nullptr;
        if (!ours) {
            Py_XDECREF(theirs);
            return -1;
        }
        std::memcpy(PyUnicode_1BYTE_DATA(theirs), text, size);
        const auto *x = reinterpret_cast<const PyASCIIObject *>(theirs);
        const auto *y = reinterpret_cast<const PyASCIIObject *>(ours);
        const bool same =
            Py_TYPE(ours) == Py_TYPE(theirs) && x->length == y->length && x->hash == y->hash &&
            x->state.interned == y->state.interned && x->state.kind == y->state.kind &&
            x->state.compact == y->state.compact && x->state.ascii == y->state.ascii &&
            x->state.statically_allocated == y->state.statically_allocated &&
            PyUnicode_DATA(theirs) == static_cast<const void *>(x + 1) &&
            PyUnicode_DATA(ours) == static_cast<const void *>(y + 1) &&
            std::memcmp(x + 1, y + 1, size + 1) == 0 && PyUnicode_Compare(theirs, ours) == 0 &&
            PyObject_Hash(theirs) == PyObject_Hash(ours) &&
            PyUnicode_AsUTF8(ours) == static_cast<const void *>(y + 1);
        Py_DECREF(theirs);
        Py_DECREF(ours);
        if (PyErr_Occurred()) return -1;
        if (!same) verdict = 0;
    }
    return verdict;
}

// ascii_str_verified(), asked once: 1 yes, 0 no, -1 not yet (or the check could not be made, and
// is made again next time).
inline int ascii_str_state = -1;
#endif

#if VELMORA_FAST_NEW_HEADERS
#if PY_VERSION_HEX < 0x030D0000
// 3.12's tracemalloc.h declares _PyTraceMalloc_IsTracing outside any extern "C" block: the
// function by its exported name.
extern "C" int tracemalloc_is_tracing(void) __asm__("_PyTraceMalloc_IsTracing");
#endif

// Whether anything watches the objects the interpreter makes: 3.12 tells tracemalloc of each new
// object while it traces, 3.13 its reference tracer (tracemalloc's, while it traces). Asked again
// for each value made, as Python code run in between can start either.
inline bool new_objects_unwatched() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyRefTracer_GetTracer(nullptr) == nullptr;
#else
    return !tracemalloc_is_tracing();
#endif
}

// What PyObject_Init writes into a new object of a static type while new_objects_unwatched():
// the type, and a count of one (3.12's and 3.13's _Py_NewReference store the whole word).
inline void write_new_header(PyObject *o, PyTypeObject *type) {
    Py_SET_TYPE(o, type);
    o->ob_refcnt = 1;
}
#endif

} // namespace velmora::compat
