#include "convert/json_fast.h"

#include "common/compat.h"
#include "convert/convert.h"
#include "json/reader.h"

namespace velmora {

// What json.loads(s) runs for an exact str s, in the standard library of 3.12 and 3.13:
//
//   loads(s)          isinstance(s, str); s.startswith('\ufeff'); every keyword at its default
//                     (cls, object_hook, parse_float, parse_int, parse_constant and
//                     object_pairs_hook all None, no **kw), so: _default_decoder.decode(s)
//   decode(self, s, _w=WHITESPACE.match)
//                     obj, end = self.raw_decode(s, idx=_w(s, 0).end())
//                     end = _w(s, end).end(); if end != len(s): raise JSONDecodeError
//   raw_decode(self, s, idx=0)
//                     obj, end = self.scan_once(s, idx) (StopIteration becomes JSONDecodeError)
//
// so when nothing raises, json.loads(s) is scan_once(s, i)[0] for i the end of the leading
// whitespace, provided that the whitespace after the document runs to the end of the text. That
// holds only while every step still reaches the same objects. What Python code can change, and
// how each change is seen:
//
//   - the code, defaults or keyword defaults of loads, decode or raw_decode (assigning
//     __code__, __defaults__ or __kwdefaults__): their pointers are compared per call with the
//     ones saved at start-up, whose references are kept so that no new object can take an old
//     address;
//   - the keyword-defaults dict of loads changed in place: watched, any change counts;
//   - a global or builtin that the three functions read (_default_decoder rebound, isinstance, str
//     or len shadowed in their modules or replaced in builtins): the modules' and the builtins'
//     dicts are watched, and a change to any name in the functions' co_names counts (names that
//     only the error paths read are included: cheaper to watch than to tell apart);
//   - the decoder class (JSONDecoder.decode or raw_decode replaced, a scan_once descriptor or a
//     __getattribute__ added, __bases__ assigned): any change to a class, or to a class on its
//     MRO, resets the class's version tag, which is compared per call with the one saved (tags
//     are never reused);
//   - the decoder instance: its __class__ is compared per call, and the slot that holds its
//     attribute dict with the saved dict (a __dict__ assignment); the dict itself is watched, any
//     change counting (decode, raw_decode or scan_once set on the instance). On 3.12 every store
//     into a materialized instance dict tells its watchers. 3.13 stores an attribute named by an
//     exact str into the object's inline values without telling them, so there the dict is also
//     looked into per call (three borrowed lookups): scan_once must still be the saved scanner,
//     decode and raw_decode must still be absent. Every other way into the dict (dict
//     operations, names of other types) does tell the watchers, so while nothing has been seen
//     the dict holds exact str keys only, as at start-up, and the lookups run no Python code;
//   - a tracer or profiler (sys.settrace, sys.setprofile) sees the Python frames of loads, and a
//     tracer may rewrite their locals: while one is set, the fast path declines;
//   - a sys.monitoring tool with events set on the code of loads, decode or raw_decode, for all
//     code or for that code alone, is told of their frames (a callback may raise, or count): while
//     any is set, or the code has not run since events last changed, the fast path declines.
//
// Objects on the route that cannot change at all are not checked: the C scanner (its settings
// are read-only, fixed when the decoder was built), the bound match method of the compiled
// WHITESPACE pattern in decode's defaults, str and its methods. The one difference left is the
// Python frames themselves, which the fast path does not run: see call_scanner for the recursion
// budget they take.
//
// At start-up the route must have the standard library's shape (plain functions of the json
// package's own modules, a default decoder of exactly JSONDecoder whose scan_once is the C
// scanner, keyword defaults all None, WHITESPACE matching [ \t\n\r]*), or the fast path stays off.

namespace {
// Texts the route has answered itself: how tests tell it from the original call, which runs
// frames no monitoring tool may watch without turning the route off.
uint64_t answers = 0;
} // namespace

#if VELMORA_FAST_JSON_ROUTE

namespace {

constexpr int MAX_WATCHED = 8;

// Python frames that json.loads runs before the scanner, each taking one level of the Python
// recursion budget.
constexpr int PY_FRAMES = 3;
// C recursion levels that the original route takes beyond the scanner call itself: entering the
// interpreter loop for loads costs two.
constexpr int EXTRA_C_UNITS = 2;

struct SavedFunction {
    PyFunctionObject *fn;
    PyObject *code, *defaults, *kwdefaults;
    bool unchanged() const {
        PyObject *f = reinterpret_cast<PyObject *>(fn);
        return compat::function_code(f) == code && compat::function_defaults(f) == defaults &&
               compat::function_kwdefaults(f) == kwdefaults;
    }
};

struct Watched {
    PyObject *dict;
    PyObject *names; // a set of str: changes to other names do not count; null: every change counts
};

// Filled once; its references are kept for the life of the process, like the type cache's.
struct JsonRoute {
    bool ready;   // start-up ran
    bool enabled; // the route has the standard library's shape and is being watched
    bool intact;  // no watched dict has changed in a way that counts
    SavedFunction loads, decode, raw_decode;
    PyObject *decoder;
    PyTypeObject *decoder_type;
    unsigned int type_tag;
    PyObject **dict_slot;
    PyObject *decoder_dict;
    PyObject *scanner;
    // The scanner reads JSON as json.loads does by default (strict, no hooks, int and float for
    // numbers), so the engine's own reader may stand in for it.
    bool default_settings;
    PyObject *name_scan_once, *name_decode, *name_raw_decode; // interned
    int watcher_id;
    int n_watched;
    Watched watched[MAX_WATCHED];
};

JsonRoute route{};

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    if (!route.intact) return 0;
    for (int i = 0; i < route.n_watched; ++i) {
        const Watched &w = route.watched[i];
        if (w.dict != dict) continue;
        const bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                           event == PyDict_EVENT_DELETED;
        // A key that is not an exact str could compare equal to a name: it counts.
        if (!w.names || !keyed || !PyUnicode_CheckExact(key) || PySet_Contains(w.names, key) != 0)
            route.intact = false;
        return 0;
    }
    return 0;
}

#if PY_VERSION_HEX >= 0x030D0000
// Lookups of interned names in a dict whose keys are exact str: they run no Python code and
// cannot raise.
inline PyObject *own_attr(PyObject *name) {
    return PyDict_GetItemWithError(route.decoder_dict, name);
}
#endif

// The decoder's own attributes that the route reads, where watching its dict does not see every
// store (see the top of this file).
inline bool own_attrs_unchanged() {
#if PY_VERSION_HEX >= 0x030D0000
    return own_attr(route.name_scan_once) == route.scanner && !own_attr(route.name_decode) &&
           !own_attr(route.name_raw_decode);
#else
    return true;
#endif
}

// Monitoring events that the frames of the original route would raise.
bool monitored(PyThreadState *ts) {
    uint64_t version = 0;
    if (!compat::instrumentation_version(ts, version)) return true;
    for (const SavedFunction *f : {&route.loads, &route.decode, &route.raw_decode})
        if (compat::may_be_monitored(f->code, version)) return true;
    return false;
}

bool unchanged() {
    return route.intact && route.loads.unchanged() && route.decode.unchanged() &&
           route.raw_decode.unchanged() && Py_TYPE(route.decoder) == route.decoder_type &&
           compat::version_tag(route.decoder_type) == route.type_tag &&
           *route.dict_slot == route.decoder_dict && own_attrs_unchanged();
}

inline bool json_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline Py_ssize_t skip_space(int kind, const void *data, Py_ssize_t i, Py_ssize_t n) {
    while (i < n && json_space(PyUnicode_READ(kind, data, i)))
        ++i;
    return i;
}

// The original calls the scanner from raw_decode, inside the interpreter loop that the call of
// loads entered; that entry takes EXTRA_C_UNITS levels of the C recursion budget, which the
// scanner's nesting also draws on. Taking as many here makes nesting fail at the same depth on
// both routes. Where the entry itself would fail, the caller has declined already.
PyObject *call_scanner(PyThreadState *ts, PyObject *s, PyObject *index) {
    PyObject *args[2] = {s, index};
    compat::take_c_recursion(ts, EXTRA_C_UNITS);
    PyObject *result = PyObject_Vectorcall(route.scanner, args, 2, nullptr);
    compat::take_c_recursion(ts, -EXTRA_C_UNITS);
    return result;
}

// Start-up helpers: a false result with no exception set means "not the standard route".

PyObject *keep(PyObject *o) { return Py_XNewRef(o); }

bool exact_function(PyObject *o) { return o && Py_IS_TYPE(o, &PyFunction_Type); }

bool code_named(PyObject *fn, const char *qualname) {
    PyObject *code = PyFunction_GET_CODE(fn);
    if (!PyCode_Check(code)) return false;
    PyObject *name = compat::code_qualname(code);
    return PyUnicode_CheckExact(name) && PyUnicode_CompareWithASCIIString(name, qualname) == 0;
}

// A plain function of the module whose dict is `globals`, with the given qualified name.
bool stock_function(PyObject *fn, PyObject *globals, const char *qualname) {
    return exact_function(fn) && PyFunction_GET_GLOBALS(fn) == globals && code_named(fn, qualname);
}

SavedFunction save(PyObject *fn) {
    return {reinterpret_cast<PyFunctionObject *>(keep(fn)), keep(compat::function_code(fn)),
            keep(compat::function_defaults(fn)), keep(compat::function_kwdefaults(fn))};
}

// loads(s, *, cls=None, object_hook=None, ...) with every keyword default None.
bool default_keywords(PyObject *fn) {
    static const char *const names[] = {"cls",       "object_hook",    "parse_float",
                                        "parse_int", "parse_constant", "object_pairs_hook"};
    PyObject *kw = PyFunction_GET_KW_DEFAULTS(fn);
    if (PyFunction_GET_DEFAULTS(fn) || !kw || !PyDict_CheckExact(kw) || PyDict_GET_SIZE(kw) != 6)
        return false;
    for (const char *name : names)
        if (PyDict_GetItemString(kw, name) != Py_None) return false;
    return true;
}

bool text_attr_is(PyObject *o, const char *attr, const char *text) {
    Ref value = Ref::steal(PyObject_GetAttrString(o, attr));
    return value && PyUnicode_CheckExact(value.get()) &&
           PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// decode's only default is the match method of the module's WHITESPACE pattern, [ \t\n\r]*.
bool stock_whitespace(PyObject *decode, PyObject *decoder_module) {
    PyObject *defaults = PyFunction_GET_DEFAULTS(decode);
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1) return false;
    PyObject *match = PyTuple_GET_ITEM(defaults, 0);
    if (!PyCFunction_Check(match) || !text_attr_is(match, "__name__", "match")) return false;
    Ref pattern = Ref::steal(PyObject_GetAttrString(decoder_module, "WHITESPACE"));
    Ref pattern_type = import_attr("re", "Pattern");
    return pattern && pattern_type && PyCFunction_GET_SELF(match) == pattern.get() &&
           Py_TYPE(pattern.get()) == reinterpret_cast<PyTypeObject *>(pattern_type.get()) &&
           text_attr_is(pattern.get(), "pattern", "[ \\t\\n\\r]*");
}

// Adds `dict` to the watched dicts; the names of `code` (its co_names) join the names that count
// there, or every change counts when `code` is null.
bool watch(PyObject *dict, PyObject *code) {
    Watched *w = nullptr;
    for (int i = 0; i < route.n_watched; ++i)
        if (route.watched[i].dict == dict) w = &route.watched[i];
    if (!w) {
        if (route.n_watched == MAX_WATCHED) return false;
        PyObject *names = code ? PySet_New(nullptr) : nullptr;
        if (code && !names) return false;
        w = &route.watched[route.n_watched++];
        *w = {keep(dict), names};
        if (PyDict_Watch(route.watcher_id, dict) < 0) return false;
    }
    if (!code) {
        Py_CLEAR(w->names);
        return true;
    }
    if (!w->names) return true;
    PyObject *names = compat::code_names(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
        if (PySet_Add(w->names, PyTuple_GET_ITEM(names, i)) < 0) return false;
    return true;
}

// The scanner's settings are read-only members, fixed when the decoder was made.
bool default_settings(PyObject *scanner) {
    struct Setting {
        const char *name;
        PyObject *expected;
    };
    const Setting settings[] = {
        {"strict", Py_True},
        {"object_hook", Py_None},
        {"object_pairs_hook", Py_None},
        {"parse_float", reinterpret_cast<PyObject *>(&PyFloat_Type)},
        {"parse_int", reinterpret_cast<PyObject *>(&PyLong_Type)},
    };
    for (const Setting &s : settings) {
        Ref value = Ref::steal(PyObject_GetAttrString(scanner, s.name));
        if (!value) {
            PyErr_Clear();
            return false;
        }
        if (value.get() != s.expected) return false;
    }
    return true;
}

bool find_route() {
    PyObject *loads = type_cache().json_loads;
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!json) return false;
    Ref decoder_module = Ref::steal(PyImport_ImportModule("json.decoder"));
    if (!decoder_module) return false;
    PyObject *json_globals = PyModule_GetDict(json.get());
    PyObject *decoder_globals = PyModule_GetDict(decoder_module.get());
    if (!stock_function(loads, json_globals, "loads") || !default_keywords(loads)) return false;

    PyObject *decoder = PyDict_GetItemString(json_globals, "_default_decoder");
    Ref decoder_cls = Ref::steal(PyObject_GetAttrString(decoder_module.get(), "JSONDecoder"));
    if (!decoder || !decoder_cls || !PyType_Check(decoder_cls.get())) return false;
    auto *cls = reinterpret_cast<PyTypeObject *>(decoder_cls.get());
    // Plain attribute lookup on a class whose only base is object.
    if (Py_TYPE(decoder) != cls || cls->tp_getattro != PyObject_GenericGetAttr ||
        cls->tp_base != &PyBaseObject_Type || PyTuple_GET_SIZE(cls->tp_mro) != 2)
        return false;
    Ref cls_dict = Ref::steal(PyType_GetDict(cls));
    if (!cls_dict) return false;
    PyObject *decode = PyDict_GetItemString(cls_dict.get(), "decode");
    PyObject *raw_decode = PyDict_GetItemString(cls_dict.get(), "raw_decode");
    if (!stock_function(decode, decoder_globals, "JSONDecoder.decode") ||
        !stock_function(raw_decode, decoder_globals, "JSONDecoder.raw_decode") ||
        PyDict_GetItemString(cls_dict.get(), "scan_once") ||
        !stock_whitespace(decode, decoder_module.get()))
        return false;

    // The instance's own dict, made real, and the slot of the instance that holds it.
    Ref own = Ref::steal(PyObject_GenericGetDict(decoder, nullptr));
    if (!own) return false;
    PyObject **slot = compat::instance_dict_slot(decoder);
    if (!slot || *slot != own.get() || !PyDict_CheckExact(own.get())) return false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(own.get(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    PyObject *scanner = PyDict_GetItemString(own.get(), "scan_once");
    Ref c_scanner = import_attr("_json", "make_scanner");
    if (!c_scanner) return false;
    if (!scanner || !PyType_Check(c_scanner.get()) ||
        Py_TYPE(scanner) != reinterpret_cast<PyTypeObject *>(c_scanner.get()) ||
        PyDict_GetItemString(own.get(), "decode") || PyDict_GetItemString(own.get(), "raw_decode"))
        return false;

    if (!PyUnstable_Type_AssignVersionTag(cls) || compat::version_tag(cls) == 0) return false;

    route.watcher_id = PyDict_AddWatcher(on_dict_event);
    if (route.watcher_id < 0) return false;
    route.intact = true;
    PyObject *loads_code = PyFunction_GET_CODE(loads);
    if (!watch(json_globals, loads_code) || !watch(compat::function_builtins(loads), loads_code) ||
        !watch(PyFunction_GET_KW_DEFAULTS(loads), nullptr) || !watch(own.get(), nullptr))
        return false;
    for (PyObject *fn : {decode, raw_decode})
        if (!watch(decoder_globals, PyFunction_GET_CODE(fn)) ||
            !watch(compat::function_builtins(fn), PyFunction_GET_CODE(fn)))
            return false;

    route.loads = save(loads);
    route.decode = save(decode);
    route.raw_decode = save(raw_decode);
    route.decoder = keep(decoder);
    route.decoder_type = reinterpret_cast<PyTypeObject *>(keep(decoder_cls.get()));
    route.type_tag = compat::version_tag(cls);
    route.dict_slot = slot;
    route.decoder_dict = own.release();
    route.scanner = keep(scanner);
    route.default_settings = default_settings(scanner);
    route.name_scan_once = PyUnicode_InternFromString("scan_once");
    route.name_decode = PyUnicode_InternFromString("decode");
    route.name_raw_decode = PyUnicode_InternFromString("raw_decode");
    return route.name_scan_once && route.name_decode && route.name_raw_decode;
}

} // namespace

bool ensure_json_fast() {
    if (route.ready) return true;
    route.enabled = find_route();
    if (!route.enabled && PyErr_Occurred() && !clear_unless_stop()) return false;
    route.ready = true;
    return true;
}

Parsed json_loads_fast(PyObject *s) {
    if (!route.enabled || !PyUnicode_CheckExact(s) || !unchanged()) return Parsed::not_mine();
    PyThreadState *ts = PyThreadState_Get();
    if (compat::traced(ts) || monitored(ts)) return Parsed::not_mine();
    // Where the frames of loads would not fit, the original raises RecursionError.
    if (!compat::recursion_room(ts, PY_FRAMES, EXTRA_C_UNITS)) return Parsed::not_mine();

    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // loads refuses a BOM with its own message.
    if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return Parsed::not_mine();
    // ASCII text, the usual column content, goes through the engine's own reader, which builds
    // what the scanner builds (keys shared within the document included) or leaves the text to
    // the scanner.
    if (route.default_settings && PyUnicode_IS_ASCII(s)) {
        Parsed read = json::read_document(static_cast<const char *>(data), static_cast<size_t>(n));
        if (read.kind == Parsed::Kind::VALUE) ++answers;
        if (read.kind != Parsed::Kind::NOT_MINE) return read;
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(skip_space(kind, data, 0, n)));
    if (!index) return Parsed::raised();
    Ref scanned = Ref::steal(call_scanner(ts, s, index.get()));
    if (!scanned) return Parsed::not_mine_clearing();
    if (!PyTuple_CheckExact(scanned.get()) || PyTuple_GET_SIZE(scanned.get()) != 2)
        return Parsed::not_mine();
    PyObject *end_obj = PyTuple_GET_ITEM(scanned.get(), 1);
    if (!PyLong_CheckExact(end_obj)) return Parsed::not_mine();
    const Py_ssize_t end = PyLong_AsSsize_t(end_obj);
    if (end == -1 && PyErr_Occurred()) return Parsed::not_mine_clearing();
    // Data after the document: loads raises "Extra data".
    if (end < 0 || end > n || skip_space(kind, data, end, n) != n) return Parsed::not_mine();
    ++answers;
    return Parsed::of(Ref::borrow(PyTuple_GET_ITEM(scanned.get(), 0)));
}

#else

// Not verified on this interpreter: json.loads answers every text.
bool ensure_json_fast() { return true; }
Parsed json_loads_fast(PyObject *) { return Parsed::not_mine(); }

#endif

uint64_t json_route_answers() { return answers; }

} // namespace velmora
