/*
 * Binds underscore-named functions that forward to the fast-path table, the JSON route counter,
 * the frame memory bound and the operator new fault switch, which stays armed until it is stopped.
 */
#include "module/diagnostics.h"

#include "common/compat.h"
#include "module/alloc_fault.h"
#include "convert/json_fast.h"
#include "field_plan/validate_json.h"

#include <nanobind/stl/pair.h>

namespace nb = nanobind;

namespace velmora {

void init_diagnostics(nb::module_ &m) {
    m.def(
        "_fast_paths",
        []() {
            nb::dict paths;
            for (const compat::FastPath &p : compat::fast_paths)
                paths[p.name] = p.built;
            return paths;
        },
        "Which fast paths that read interpreter internals this build runs, by name.");
    m.def(
        "_json_route_answers", []() { return json_route_answers(); },
        "How many texts the native JSON route has answered itself in this process.");
    // With start 2 and stop 4, the third and fourth counted calls fail; the binding library's own
    // allocations count too.
    m.def(
        "_fail_new", [](int64_t start, int64_t stop) { fail_new_calls(start, stop); },
        nb::arg("start"), nb::arg("stop") = 0,
        "From now on, make the module's operator new calls start to stop - 1 (counted from 0; "
        "every one from start on when stop is 0) throw std::bad_alloc.");
    // Disarms before the count becomes a Python int, so the injection cannot fail that conversion.
    m.def(
        "_stop_failing_new", []() { return stop_failing_new(); },
        "Stop failing operator new; how many calls were counted since _fail_new().");
    // The stl/pair.h caster turns the returned pair into a tuple, which a test can pass back to
    // restore the bound.
    m.def(
        "_json_frame_bound",
        [](size_t per_byte, size_t at_least) { return set_frame_bound(per_byte, at_least); },
        nb::arg("per_byte"), nb::arg("at_least"),
        "Bound the memory execute_json's frames may take to per_byte bytes per byte of the "
        "document, and at_least bytes; returns the bound replaced as (per_byte, at_least).");
}

} // namespace velmora
