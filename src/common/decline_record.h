#pragma once

// What an explanation records about the first decline of a call. Only explain() installs a
// record; while a plan merely executes none is installed, and the decline paths that ask
// (explaining()) find that out with one thread-local load. Accept paths never ask.

#include "common/codes.h"
#include "common/ref.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct PathStep {
    Ref name;              // a field's name, or empty for an item
    Py_ssize_t index = -1; // an item's index, or -1 for a dict item (its key is `name`)
    bool is_field = false;
};

struct DeclineRecord {
    Reason reason = decline_reason::NONE;
    // RowPlan: the row and its column.
    Py_ssize_t row = -1;
    Ref column_key;
    Ref column_attr;
    // FieldPlan: the steps from the payload down to the value, innermost first.
    std::vector<PathStep> path;
    // The type code of the innermost column or field, when there is one.
    int code = -1;
    Ref value; // the offending value, when there is one
    bool has_value = false;
    std::string exception; // "TypeName: message" of a cleared exception
    // JSON input: the byte where the document was declined, and what was found there.
    Py_ssize_t offset = -1;
    const char *detail = nullptr; // a static text
    // A failed constraint: its limit, an object (a bound, multiple_of, a pattern, the choices) or
    // a count (a length, items, keys, digits, places), and the count measured against it (-1
    // when there is none).
    Ref limit;
    int64_t limit_count = -1;
    int64_t measured = -1;
    bool has_limit = false;
};

DeclineRecord *active_record();
// True while an explanation collects details on this thread; only decline paths ask.
bool explaining();
// Notes the pending exception, which the caller is about to clear, into the explanation under
// way, if any; it stays pending. False when describing it failed fatally (a stop request or a
// MemoryError raised by its str(), or no memory for the text): that exception is then pending in
// its place, and the caller raises it instead of declining.
bool note_cleared_exception();

// Installs a record (or none) for the lifetime of the scope, restoring the previous one, so that
// a plan executed by a callback during an explanation neither writes into it nor loses it.
class RecordScope {
public:
    explicit RecordScope(DeclineRecord *record);
    // Every scope restores what it found, so one that installed nothing finds its own still
    // there and need not look (execute()'s, on every call).
    ~RecordScope() {
        if (installed_) restore();
    }
    RecordScope(const RecordScope &) = delete;
    RecordScope &operator=(const RecordScope &) = delete;

private:
    void restore();
    DeclineRecord *saved_;
    bool installed_;
};

// Each note keeps the innermost fact: the first value (noted before any step), the first column.
void note_value(PyObject *value);
void note_field(PyObject *name, uint8_t code);
void note_item(Py_ssize_t index);
void note_key(PyObject *key);
void note_json(size_t offset, const char *detail);
// A static text saying more about the reason, where nothing else said it yet.
void note_detail(const char *detail);
// The limit of the constraint that failed; the first noted (the innermost) is kept.
void note_limit(PyObject *limit);
void note_limit(int64_t limit, int64_t measured);

} // namespace velmora
