/*
 * Turns each rule's verdict on an argument into a Finding appended to the caller's vector, and
 * sorts Python errors met on the way into dropped or rethrown.
 */
#include "common/plan_findings.h"

#include <nanobind/nanobind.h>

namespace velmora {

void EntryCheck::add(const char *argument, Reason reason, Effect effect, Scope scope,
                     const std::string &why) {
    Finding f;
    // The finding takes its own reference, since name_ is a bare pointer that this object doesn't
    // keep alive.
    f.name = Ref::borrow(name_);
    f.entry = entry_;
    f.path = path_;
    f.argument = argument;
    f.reason = reason;
    f.effect = effect;
    // With the default EVERY_VALUE, raises() on an optional field gives false, on an
    // always-present one true.
    f.every_call = effect != Effect::IGNORED &&
                   (scope == Scope::EVERY_CALL || (scope == Scope::EVERY_VALUE && always_present_));
    f.message = place_ + ": " + argument + " " + why;
    // IGNORED can't get here, so whatever isn't RAISES is DECLINES.
    if (f.every_call)
        f.message +=
            effect == Effect::RAISES ? "; so every call raises" : "; so every call declines";
    out_.push_back(std::move(f));
}

void EntryCheck::ignored(const char *argument, Reason reason, const std::string &why) {
    add(argument, reason, Effect::IGNORED, Scope::SOME_VALUES, why);
}

void EntryCheck::declines(const char *argument, Reason reason, const std::string &why,
                          Scope scope) {
    add(argument, reason, Effect::DECLINES, scope, why);
}

void EntryCheck::raises(const char *argument, Reason reason, const std::string &why, Scope scope) {
    add(argument, reason, Effect::RAISES, scope, why);
}

std::string shown(Text text) {
    if (!text) throw nanobind::python_error();
    return std::move(*text);
}

void drop_or_raise() {
    // python_error() takes over the pending exception, so it must still be set here.
    if (!clear_unless_fatal()) throw nanobind::python_error();
}

} // namespace velmora
