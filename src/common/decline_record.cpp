#include "common/decline_record.h"

#include "common/message_text.h"

#include <new>

namespace velmora {

namespace {

thread_local DeclineRecord *current = nullptr;

} // namespace

DeclineRecord *active_record() { return current; }
bool explaining() { return current != nullptr; }

// Most scopes install what is there already (no record, for execute()): nothing is written.
RecordScope::RecordScope(DeclineRecord *record) : saved_(current), installed_(record != saved_) {
    if (installed_) current = record;
}
void RecordScope::restore() { current = saved_; }

bool note_cleared_exception() {
    DeclineRecord *rec = current;
    if (!rec || !rec->exception.empty()) return true;
    // Taken while it is described: no Python code (its str()) may run with it pending. The holder
    // releases it on every path out, a std::bad_alloc of the text included.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return true;
    Text text;
    try {
        text = exception_text(exc.get());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    // What describing it raised (a stop request, memory) reaches the caller instead.
    if (!text) return false;
    rec->exception = std::move(*text);
    PyErr_SetRaisedException(exc.release());
    return true;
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

void note_detail(const char *detail) {
    DeclineRecord *rec = current;
    if (rec && !rec->detail) rec->detail = detail;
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
