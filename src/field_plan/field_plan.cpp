/*
 * Builds field plans for Python: add() turns its arguments into a FieldEntry, lets bind_rules()
 * choose that entry's rules and appends it to the plan's field list. Nesting is linked both ways,
 * since an entry owns a reference to its nested plan while the nested plan keeps a raw pointer
 * back in nested_in. in_use() climbs those back pointers so that a plan cannot grow while it or a
 * plan around it runs, and release_all() removes them before any reference is dropped.
 * init_field_plan() registers the class with its validating, JSON reading, checking and dumping
 * methods.
 */
#include "field_plan/field_plan.h"

#include "bind/argument_errors.h"
#include "bind/finding.h"
#include "bind/plan_methods.h"
#include "bind/plan_slots.h"
#include "bind/registered_class.h"
#include "common/compat.h"
#include "common/running.h"
#include "convert/convert.h"
#include "dump/dump.h"
#include "field_plan/check_fields.h"
#include "field_plan/coerce.h"
#include "field_plan/validate.h"
#include "field_plan/validate_json.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

namespace {

// None becomes an empty Ref, so an absent argument reads as null in the entry. default_value does
// not go through here, because None can be a real default.
Ref optional(nb::handle h) { return h.is_none() ? Ref() : Ref::borrow(h.ptr()); }

// A compiled pattern's search method, found once on its class: re.Pattern is immutable and its
// instances have no dict, so every later lookup would find the same method. Anything else is
// looked up per value.
Ref search_of([[maybe_unused]] PyObject *pattern) {
#if VELMORA_FAST_PATTERN_SEARCH
    PyTypeObject *type = Py_TYPE(pattern);
    // The type is recognised by flags and name, without importing re. A mutable type could have
    // its search method replaced later, and an instance dict could shadow it, so either one rules
    // out keeping the method.
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || type->tp_dictoffset != 0 ||
        std::strcmp(type->tp_name, "re.Pattern") != 0)
        return Ref();
    PyObject *method = compat::type_lookup(type, type_cache().name_search);
    // Only an exact method descriptor is kept. An empty result leaves the entry without a stored
    // method.
    if (!method || !Py_IS_TYPE(method, &PyMethodDescr_Type)) return Ref();
    return Ref::borrow(method);
#else
    return Ref();
#endif
}

// The pointer returned is borrowed from the Python object, so the caller must hold a reference for
// as long as it keeps the pointer. A wrong type throws before the plan has been touched.
FieldPlan *nested_of(nb::handle nested_plan) {
    if (nested_plan.is_none()) return nullptr;
    FieldPlan *nested = nullptr;
    if (!nb::try_cast<FieldPlan *>(nested_plan, nested) || !nested)
        throw nb::builtin_exception(
            nb::exception_type::runtime_error,
            ("FieldPlan.add(): nested_plan must be a FieldPlan or None, not " +
             std::string(Py_TYPE(nested_plan.ptr())->tp_name))
                .c_str());
    return nested;
}

void add_field(FieldPlan &plan, nb::handle name, int32_t code, int32_t container, int32_t flags,
               nb::handle default_value, nb::handle min_value, nb::handle max_value,
               int64_t min_length, int64_t max_length, nb::handle multiple_of, nb::handle choices,
               nb::handle enum_cls, nb::handle enum_by_value, nb::handle enum_by_name,
               int64_t min_items, int64_t max_items, int64_t max_digits, int64_t decimal_places,
               nb::handle pattern, nb::handle nested_plan, int64_t max_keys) {
    // Comes before anything else because the append below can reallocate the field vector, which a
    // run of this plan or of an enclosing one may be reading.
    refuse_while_running(plan.in_use(), "FieldPlan.add()");

    FieldPlan *nested = nested_of(nested_plan);

    // The entry stays local until it is complete, so an exception on the way releases its
    // references and leaves the plan as it was.
    FieldEntry e;
    e.name = Ref::borrow(name.ptr());
    e.default_value = Ref::borrow(default_value.ptr());
    e.min_value = optional(min_value);
    e.max_value = optional(max_value);
    e.multiple_of = optional(multiple_of);
    e.choices = optional(choices);
    e.enum_cls = optional(enum_cls);
    e.enum_by_value = optional(enum_by_value);
    e.enum_by_name = optional(enum_by_name);
    e.min_length = min_length;
    e.max_length = max_length;
    e.min_items = min_items;
    e.max_items = max_items;
    e.max_digits = max_digits;
    e.decimal_places = decimal_places;
    e.pattern = optional(pattern);
    // search_of() reads the pattern's type, so it must not be given null.
    if (e.pattern) e.pattern_search = search_of(e.pattern.get());
    e.max_keys = max_keys;
    if (nested) {
        // This reference keeps the nested plan alive, and with it the raw pointer stored next to
        // it.
        e.nested_plan = Ref::borrow(nested_plan.ptr());
        e.nested_native = nested;
    }
    e.code = low8(code);
    e.container = low8(container);
    e.flags = low8(flags);
    // The arguments are also kept unnarrowed, so a value that does not fit the short form can
    // still be recognised.
    e.given_code = code;
    e.given_container = container;
    e.given_flags = flags;
    // Needs code and container to be set already, and must run before the entry is moved into the
    // plan.
    bind_rules(e);
    // Both appends or neither: the back link is made first and undone if the entry cannot be.
    if (nested) nested->nested_in.push_back(&plan);
    try {
        plan.fields.push_back(std::move(e));
        // json_keys and dump_keys can stay, as they are checked against the field count, which an
        // append changes.
        plan.result_shape.reset();
    } catch (...) {
        // The link pushed just above is still the last one, so pop_back() removes exactly that.
        if (nested) nested->nested_in.pop_back();
        throw;
    }
}

// "<FieldPlan: 13 fields>"
PyObject *describe(const FieldPlan &plan, PyObject *kind) {
    // kind must be a str object, as %U requires. Zero takes the plural: "0 fields".
    const size_t n = plan.fields.size();
    return PyUnicode_FromFormat("<%U: %zu %s>", kind, n, n == 1 ? "field" : "fields");
}

} // namespace

// The walk goes outwards only. If A nests B and B nests C, a call on C looks at C, B and A, so a
// run of A blocks add() on C, while a run of C does not block add() on A.
bool FieldPlan::in_use() const {
    // Plans form any graph, cycles included; each is visited once.
    std::vector<const FieldPlan *> pending{this}, seen;
    while (!pending.empty()) {
        const FieldPlan *p = pending.back();
        pending.pop_back();
        if (p->running) return true;
        // Besides ending cycles, this skips repeats: a plan with two fields on the same nested
        // plan appears twice in its nested_in.
        if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
        seen.push_back(p);
        pending.insert(pending.end(), p->nested_in.begin(), p->nested_in.end());
    }
    return false;
}

// A repeated call finds no fields and has nothing left to release.
void FieldPlan::release_all() {
    // Unlink first: a finaliser run by the releases below may call add() on a nested plan, whose
    // check must no longer reach this one.
    for (FieldEntry &e : fields) {
        if (!e.nested_native) continue;
        std::vector<FieldPlan *> &links = e.nested_native->nested_in;
        // Erases one link per entry, matching the one add() pushed. Two fields on the same nested
        // plan made two links, and two passes remove them.
        auto it = std::find(links.begin(), links.end(), this);
        if (it != links.end()) links.erase(it);
        e.nested_native = nullptr;
    }
    // Finalisers run by the releases may reach this plan (through the garbage collector's
    // clearing of a cycle); they find it empty rather than half released.
    // The JSON reader's and the writer's key tables borrow the names' text and are checked only
    // against the field count, which add() would make equal again.
    result_shape.reset();
    // For example, a plan of 3 fields that is emptied and then given 3 new ones would match its
    // old table by count, while that table pointed at the text of released names.
    json_keys.reset();
    dump_keys.reset();
    std::vector<FieldEntry> dropped;
    // An add() made by a finaliser during clear() appends to fields, not to the vector being
    // destroyed.
    dropped.swap(fields);
    dropped.clear();
}

// Without the unlinking, nested plans that outlive this one would keep a dangling pointer that
// in_use() follows.
FieldPlan::~FieldPlan() { release_all(); }

// How the binding takes add()'s parameters, in order: what a refusal is checked against to name
// the argument at fault.
constexpr ParamSpec kAddParams[] = {
    {"name", ArgKind::OBJECT, false, true},
    {"code", ArgKind::INT32, false, true},
    {"container", ArgKind::INT32, false, true},
    {"flags", ArgKind::INT32, false, true},
    {"default_value", ArgKind::OBJECT, true, true},
    {"min_value", ArgKind::OBJECT, true, true},
    {"max_value", ArgKind::OBJECT, true, true},
    {"min_length", ArgKind::INT64, false, true},
    {"max_length", ArgKind::INT64, false, true},
    {"multiple_of", ArgKind::OBJECT, true, false},
    {"choices", ArgKind::OBJECT, true, false},
    {"enum_cls", ArgKind::OBJECT, true, false},
    {"enum_by_value", ArgKind::OBJECT, true, false},
    {"enum_by_name", ArgKind::OBJECT, true, false},
    {"min_items", ArgKind::INT64, false, false},
    {"max_items", ArgKind::INT64, false, false},
    {"max_digits", ArgKind::INT64, false, false},
    {"decimal_places", ArgKind::INT64, false, false},
    {"pattern", ArgKind::OBJECT, true, false},
    {"nested_plan", ArgKind::OBJECT, true, false},
    {"max_keys", ArgKind::INT64, false, false},
};

void init_field_plan(nb::module_ &m) {
    // Has to be asked before nb::class_ registers the type. On a repeat the methods are already
    // defined, so the class is only entered in the new module.
    const bool again = registered_before<FieldPlan>();
    nb::class_<FieldPlan> cls(m, "FieldPlan", nb::type_slots(plan_slots<FieldPlan>));
    if (again) return enter_registered_class(m, "FieldPlan", cls);
    cls.def(nb::init<>());
    // nanobind refuses None for a named argument unless it is marked none() or defaults to None,
    // so name cannot be None. The first nine arguments are required.
    cls.def("add", &add_field, "name"_a, "code"_a, "container"_a, "flags"_a,
            "default_value"_a.none(), "min_value"_a.none(), "max_value"_a.none(), "min_length"_a,
            "max_length"_a, "multiple_of"_a = nb::none(), "choices"_a = nb::none(),
            "enum_cls"_a = nb::none(), "enum_by_value"_a = nb::none(),
            "enum_by_name"_a = nb::none(), "min_items"_a = -1, "max_items"_a = -1,
            "max_digits"_a = -1, "decimal_places"_a = -1, "pattern"_a = nb::none(),
            "nested_plan"_a = nb::none(), "max_keys"_a = -1,
            "Append one compiled field. Called once per field at plan-build time.");
    // A changed parameter has to be changed in add_field(), in the def() above and in kAddParams,
    // at the same position.
    name_refused_arguments(cls, "add", kAddParams, std::size(kAddParams));
    PlanMethods<FieldPlan> methods{cls, PlanKind::FIELDS, validate_payload, "payload"};
    methods.def_execute(
        "Validate a payload. Returns the validated dict, or None to fall back to Python.");
    // This also gives the plan a truth value: one without fields is false in Python, so test for a
    // missing plan with "is None".
    cls.def("__len__", [](const FieldPlan &plan) { return plan.fields.size(); });
    methods.def_repr(describe);
    methods.def_diagnostics(
        "Validate a payload as execute() does. Returns None where execute() would return its "
        "result, or a Decline describing why it would return None.");

    PlanMethods<FieldPlan> json_methods{cls, PlanKind::FIELDS, validate_json, "data"};
    json_methods.def_execute_as(
        "execute_json",
        "Validate a payload given as JSON text (str, bytes or bytearray). Returns what "
        "execute(json.loads(data)) returns, or None to fall back to Python.");
    json_methods.def_explain_as(
        "explain_json",
        "Validate JSON text as execute_json() does. Returns None where execute_json() would "
        "return its result, or a Decline describing why it would return None.");
    cls.def(
        "check", [](FieldPlan &plan) { return run_check(plan, check_field_plan); },
        "What execute() will decline on, raise on or ignore in the arguments given to add(), "
        "nested plans included, whatever the payload: a list of Finding, empty for a sound "
        "plan.");

    // A failure leaves a Python error set, which is rethrown here before the dump methods are
    // defined.
    if (!prepare_dump()) throw nb::python_error();
    PlanMethods<FieldPlan> dump_methods{cls, PlanKind::FIELDS, dump_json, "value", true};
    dump_methods.def_execute_as(
        "dump_json",
        "Write a source (a dict, or an object whose attributes are read) or a list of sources "
        "and Nones as JSON bytes, the plan's fields in plan order, nested plans included. "
        "Returns the bytes the framework's serializer writes, or None to fall back to Python.");
    dump_methods.def_explain_as(
        "explain_dump",
        "Write a value as dump_json() does, and discard it. Returns None where dump_json() "
        "would return its result, or a Decline describing why it would return None.");
}

} // namespace velmora
