#pragma once

// What check() reports about a plan: each argument given to add() or set_model() that the plan
// will decline on, raise on or never read, whatever the input. The builders store everything as
// given; the rule tables that decide what execute() does with an argument also say here what it
// will make of the value given, so the report cannot drift from the behaviour.

#include "common/codes.h"
#include "common/message_text.h"
#include "common/ref.h"

#include <string>
#include <vector>

namespace velmora {

enum class Effect : uint8_t { IGNORED, DECLINES, RAISES };

// How much of the input an effect reaches.
enum class Scope : uint8_t {
    EVERY_VALUE, // every present value other than None (of a field; of a column, in every batch)
    NON_EMPTY,   // every present container value that holds an item
    SOME_VALUES, // the values the message names
    EVERY_CALL,  // every call (for a RowPlan: every batch that holds a row)
};

struct Finding {
    Ref name;              // the plan's own field name or column key; empty for the model binding
    Py_ssize_t entry = -1; // the entry's index in its own plan, or -1
    std::string path;      // FieldPlan: the field's path ("author.born"); empty for a RowPlan
    const char *argument = "";
    Reason reason = decline_reason::NONE;
    Effect effect = Effect::IGNORED;
    bool every_call = false;
    std::string message;
};

// The findings of one entry: the rules write what they decide about each argument.
class EntryCheck {
public:
    // `always_present`: every call reaches this entry's rule with a value (a required field
    // without default or None; a column in every row), so an effect on every value is an effect
    // on every call.
    // `path`: a FieldPlan field's path (empty for a RowPlan); `place` opens each message.
    EntryCheck(std::vector<Finding> &out, PyObject *name, Py_ssize_t entry, std::string path,
               std::string place, bool always_present)
        : out_(out), name_(name), entry_(entry), path_(std::move(path)), place_(std::move(place)),
          always_present_(always_present) {}

    // `why` completes "<argument> ...": what was given and what the plan makes of it.
    void ignored(const char *argument, Reason reason, const std::string &why);
    void declines(const char *argument, Reason reason, const std::string &why,
                  Scope scope = Scope::EVERY_VALUE);
    void raises(const char *argument, Reason reason, const std::string &why,
                Scope scope = Scope::EVERY_VALUE);

private:
    void add(const char *argument, Reason reason, Effect effect, Scope scope,
             const std::string &why);

    std::vector<Finding> &out_;
    PyObject *name_;
    Py_ssize_t entry_;
    std::string path_;
    std::string place_;
    bool always_present_;
};

// check() runs Python code of the plan's arguments (attribute lookups, comparisons, reprs). An
// ordinary exception of that code only means a finding cannot be made, and is dropped; a stop
// request or a MemoryError must reach the caller of check(), which these raise at once (as the
// binding's python_error).
//   shown(text): the text of a message_text.h function, or the exception it left pending.
//   drop_or_raise(): drops the pending ordinary exception (if any), or raises a fatal one.
std::string shown(Text text);
void drop_or_raise();

} // namespace velmora
