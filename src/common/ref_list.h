#pragma once

// A record's owned references listed once, as an X-macro LIST(X) calling X(member) per member:
// the record declares them, visits them (for the garbage collector) and releases them from the
// one list, so a new member cannot be left out of any of the three.

#include "common/ref.h"

#define VELMORA_DECLARE_REF_(member) Ref member;
#define VELMORA_VISIT_REF_(member) visit(member);
#define VELMORA_MOVE_REF_(member) std::move(member),

// Declares `Ref member;` for each member.
#define VELMORA_DECLARE_REFS(LIST) LIST(VELMORA_DECLARE_REF_)
// Calls `visit(member)` for each member; `visit` names a callable in scope.
#define VELMORA_VISIT_REFS(LIST) LIST(VELMORA_VISIT_REF_)
// `std::move(member),` for each member: the initialisers of an array that takes them all.
#define VELMORA_MOVE_REFS(LIST) LIST(VELMORA_MOVE_REF_)
