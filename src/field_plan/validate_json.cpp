#include "field_plan/validate_json.h"

#include "common/decline_record.h"
#include "common/running.h"
#include "field_plan/validate.h"
#include "json/reader.h"

#include <cstring>
#include <memory>
#include <vector>

// execute_json(data) is execute(json.loads(data)): the document is read once, in two steps.
//
// 1. Reading. The top-level object's keys are matched with the plan's field names; the value of
//    a named field is built as json.loads builds it, every other value is checked and skipped.
//    Nothing here runs Python code of the caller's, so nothing the caller can see happens in a
//    different order than under json.loads, which also reads the whole document first.
// 2. Validation, in plan order, of the values found: the very rules of execute(), so that a
//    decline, a callback (a pattern's search, a comparison, an enum's instance check) and an
//    exception happen in the order and with the values that execute() would give them.

namespace velmora {

namespace dr = decline_reason;
namespace ff = field_flags;

// The plan's field names as the reader compares keys: UTF-8 bytes, one slot per distinct name.
struct JsonKeys {
    struct Key {
        const char *utf8;
        size_t size;
    };
    size_t built_for = 0;        // the number of entries when this was made
    bool usable = false;         // every name is an exact str with a UTF-8 form (else: no keys)
    std::vector<Key> keys;       // by slot
    std::vector<uint32_t> slots; // by entry: its name's slot
};

namespace {

// Made once per plan shape: add() appends, so the entry count tells whether it still holds.
std::shared_ptr<JsonKeys> json_keys_of(FieldPlan &plan) {
    if (plan.json_keys && plan.json_keys->built_for == plan.fields.size()) return plan.json_keys;
    auto keys = std::make_shared<JsonKeys>();
    keys->built_for = plan.fields.size();
    keys->usable = true;
    keys->slots.reserve(plan.fields.size());
    for (const FieldEntry &e : plan.fields) {
        PyObject *name = e.name.get();
        // Any other name would be compared with the payload's keys by its own __eq__.
        Py_ssize_t size = 0;
        const char *utf8 =
            is_exact(name, &PyUnicode_Type) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (!utf8) {
            // Not an exact str, or one with a lone surrogate, which has no UTF-8 form.
            PyErr_Clear();
            keys->usable = false;
            break;
        }
        uint32_t slot = 0;
        while (slot < keys->keys.size() &&
               !(keys->keys[slot].size == static_cast<size_t>(size) &&
                 std::memcmp(keys->keys[slot].utf8, utf8, static_cast<size_t>(size)) == 0))
            ++slot;
        if (slot == keys->keys.size()) keys->keys.push_back({utf8, static_cast<size_t>(size)});
        keys->slots.push_back(slot);
    }
    plan.json_keys = keys;
    return keys;
}

// The slot of a key, looked for first where the previous key's slot leads: documents usually
// list the fields in plan order.
inline int32_t find_slot(const JsonKeys &k, const json::Text &t, size_t &hint) {
    const size_t n = k.keys.size();
    for (size_t tried = 0, i = hint; tried < n; ++tried, i = (i + 1 == n ? 0 : i + 1)) {
        const JsonKeys::Key &key = k.keys[i];
        if (key.size == t.size && std::memcmp(key.utf8, t.data, t.size) == 0) {
            hint = i + 1 == n ? 0 : i + 1;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The values found for a plan's names, by slot; on the stack for plans of usual size.
class Slots {
public:
    explicit Slots(size_t n) {
        if (n > kInline) heap_.resize(n);
        data_ = n > kInline ? heap_.data() : inline_;
    }
    Ref &operator[](size_t i) { return data_[i]; }

private:
    static constexpr size_t kInline = 32;
    Ref inline_[kInline];
    std::vector<Ref> heap_;
    Ref *data_;
};

Coerced json_declined(Reason reason, size_t offset, const char *detail) {
    if (explaining()) note_json(offset, detail);
    return Coerced::declined(reason);
}

// The reader's failure as the call's outcome.
Coerced reader_failed(const json::Reader &r) {
    switch (r.failure()) {
    case json::Failure::RAISED:
        return Coerced::raised();
    case json::Failure::NOT_HANDLED:
        return json_declined(dr::JSON_NOT_HANDLED, r.failed_at(), r.detail());
    case json::Failure::SYNTAX:
    case json::Failure::NONE:
        break;
    }
    return json_declined(dr::INVALID_JSON, r.failed_at(), r.detail());
}

// A document that is not an object: execute() of whatever json.loads made of it declines, if
// json.loads made anything.
Coerced not_an_object(json::Reader &r) {
    if (!r.skip_value()) return reader_failed(r);
    r.skip_space();
    if (!r.at_end()) {
        r.syntax();
        return reader_failed(r);
    }
    return Coerced::declined(dr::NOT_A_DICT);
}

// A plan whose names are not all plain text is looked up by their own hash and equality: the
// document is built whole, as json.loads builds it, and validated as execute() validates it.
Coerced validate_whole(FieldPlan &plan, json::Reader &r) {
    Ref payload = r.build_value();
    if (!payload) return reader_failed(r);
    r.skip_space();
    if (!r.at_end()) {
        r.syntax();
        return reader_failed(r);
    }
    return validate_payload(plan, payload.get());
}

// Step 1: the top-level object's values for the plan's names.
bool read_payload(json::Reader &r, const JsonKeys &k, Slots &slots) {
    r.skip_space();
    if (!r.enter()) return false;
    r.skip_space();
    if (r.peek() == '}') {
        r.advance();
        r.leave();
    } else {
        size_t hint = 0;
        for (;;) {
            if (r.peek() != '"') return r.syntax();
            json::Text key;
            if (!r.read_text(key)) return false;
            const int32_t slot = find_slot(k, key, hint);
            r.skip_space();
            if (r.peek() != ':') return r.syntax();
            r.advance();
            r.skip_space();
            if (slot < 0) {
                if (!r.skip_value()) return false;
            } else {
                // A repeated key: its last value, as json.loads keeps it.
                Ref value = r.build_value();
                if (!value) return false;
                slots[static_cast<size_t>(slot)] = std::move(value);
            }
            r.skip_space();
            const char c = r.peek();
            if (c != ',' && c != '}') return r.syntax();
            r.advance();
            if (c == '}') break;
            r.skip_space();
        }
        r.leave();
    }
    r.skip_space();
    return r.at_end() || r.syntax();
}

// Step 2: what validate_payload does with a payload that holds exactly these values.
Coerced validate_slots(FieldPlan &plan, const JsonKeys &k, Slots &slots) {
    Ref result = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(plan.fields.size())));
    if (!result) return Coerced::raised();
    for (size_t i = 0; i < plan.fields.size(); ++i) {
        const FieldEntry &entry = plan.fields[i];
        PyObject *name = entry.name.get();
        // A reference of its own: a callback of an earlier field cannot free it.
        Ref value = Ref::borrow(slots[k.slots[i]].get());
        PyObject *stored = nullptr;
        Ref converted;
        if (!value) {
            if (entry.flags & ff::HAS_DEFAULT)
                stored = entry.default_value.get();
            else if (entry.flags & ff::REQUIRED)
                return field_declined(entry, Coerced::declined(dr::MISSING_KEY), nullptr);
            else if (entry.flags & ff::ALLOW_NULL)
                stored = Py_None;
            else
                continue;
        } else if (value.get() == Py_None) {
            if (!(entry.flags & ff::ALLOW_NULL))
                return field_declined(entry, Coerced::declined(dr::NULL_NOT_ALLOWED), Py_None);
            stored = Py_None;
        } else {
            Coerced c = field_value(entry, value.get());
            if (!c.is_ok()) return field_declined(entry, std::move(c), value.get());
            converted = std::move(c.value);
            stored = converted.get();
        }
        if (PyDict_SetItem(result.get(), name, stored) < 0) return Coerced::raised();
    }
    return Coerced::ok(std::move(result));
}

} // namespace

Coerced validate_json(FieldPlan &plan, PyObject *data) {
    json::Input in;
    switch (json::input_of(data, in)) {
    case json::InputKind::OK:
        break;
    case json::InputKind::NOT_TEXT:
        if (explaining()) note_value(data);
        return Coerced::declined(dr::TYPE_NOT_HANDLED);
    case json::InputKind::RAISED:
        return Coerced::raised();
    }
    // json.loads reads bytes with a UTF-8 byte order mark; str with one it refuses.
    if (in.size >= 3 && std::memcmp(in.data, "\xEF\xBB\xBF", 3) == 0)
        return in.from_bytes ? json_declined(dr::JSON_NOT_HANDLED, 0, "a byte order mark")
                             : json_declined(dr::INVALID_JSON, 0, "a byte order mark");

    RunningGuard<FieldPlan> running(plan);
    // Held for the call: a callback that re-enters the plan must not free what this call reads.
    const std::shared_ptr<JsonKeys> keys = json_keys_of(plan);

    json::Reader r(in.data, in.size);
    r.skip_space();
    if (r.peek() != '{') return not_an_object(r);
    if (!keys->usable) return validate_whole(plan, r);
    Slots slots(keys->keys.size());
    if (!read_payload(r, *keys, slots)) return reader_failed(r);
    return validate_slots(plan, *keys, slots);
}

} // namespace velmora
