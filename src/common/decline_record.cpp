#include "common/decline_record.h"

namespace velmora {

namespace {

thread_local DeclineRecord *current = nullptr;

// "TypeName: message" of an exception value; best effort, never leaves an exception pending.
std::string describe_exception(PyObject *exc) {
    std::string out = Py_TYPE(exc)->tp_name;
    Ref text = Ref::steal(PyObject_Str(exc));
    if (!text) {
        PyErr_Clear();
        return out;
    }
    const char *utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) {
        PyErr_Clear();
        return out;
    }
    if (*utf8) out.append(": ").append(utf8);
    return out;
}

} // namespace

DeclineRecord *active_record() { return current; }
bool explaining() { return current != nullptr; }

// Most scopes install what is there already (no record, for execute()): nothing is written.
RecordScope::RecordScope(DeclineRecord *record) : saved_(current) {
    if (record != saved_) current = record;
}
RecordScope::~RecordScope() {
    if (current != saved_) current = saved_;
}

void note_cleared_exception() {
    DeclineRecord *rec = current;
    if (!rec || !rec->exception.empty()) return;
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    // No record may run Python code with the exception still pending.
    rec->exception = describe_exception(exc);
    PyErr_SetRaisedException(exc);
}

void note_value(PyObject *value) {
    DeclineRecord *rec = current;
    // Once a step is recorded, a value noted on the way out is a container of the declined
    // place (a nested payload around its missing key), not the value that declined.
    if (!rec || rec->has_value || !rec->path.empty()) return;
    rec->value = Ref::borrow(value);
    rec->has_value = true;
}

void note_field(PyObject *name, uint8_t code) {
    DeclineRecord *rec = current;
    if (!rec) return;
    if (rec->code < 0) rec->code = code;
    PathStep step;
    step.name = Ref::borrow(name);
    step.is_field = true;
    rec->path.push_back(std::move(step));
}

void note_item(Py_ssize_t index) {
    DeclineRecord *rec = current;
    if (!rec) return;
    PathStep step;
    step.index = index;
    rec->path.push_back(std::move(step));
}

void note_json(size_t offset, const char *detail) {
    DeclineRecord *rec = current;
    if (!rec) return;
    rec->offset = static_cast<Py_ssize_t>(offset);
    rec->detail = detail;
}

void note_key(PyObject *key) {
    DeclineRecord *rec = current;
    if (!rec) return;
    PathStep step;
    step.name = Ref::borrow(key);
    rec->path.push_back(std::move(step));
}

void note_limit(PyObject *limit) {
    DeclineRecord *rec = current;
    if (!rec || rec->has_limit) return;
    rec->limit = Ref::borrow(limit);
    rec->has_limit = true;
}

void note_limit(int64_t limit, int64_t measured) {
    DeclineRecord *rec = current;
    if (!rec || rec->has_limit) return;
    rec->limit_count = limit;
    rec->measured = measured;
    rec->has_limit = true;
}

} // namespace velmora
