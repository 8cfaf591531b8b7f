/*
 * Registers two private functions that read state kept elsewhere, the table of built fast paths
 * and a running count, and change neither.
 */
#include "module/diagnostics.h"

#include "common/compat.h"
#include "convert/json_fast.h"

namespace nb = nanobind;

namespace velmora {

void init_diagnostics(nb::module_ &m) {
    m.def(
        "_fast_paths",
        []() {
            // A new dict for each call, so a caller's edits stay in its copy.
            nb::dict paths;
            for (const compat::FastPath &p : compat::fast_paths)
                paths[p.name] = p.built;
            return paths;
        },
        "Which fast paths that read interpreter internals this build runs, by name.");
    m.def(
        "_json_route_answers", []() { return json_route_answers(); },
        "How many texts the native JSON route has answered itself in this process.");
}

} // namespace velmora
