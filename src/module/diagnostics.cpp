#include "module/diagnostics.h"

#include "convert/json_fast.h"

namespace nb = nanobind;

namespace velmora {

void init_diagnostics(nb::module_ &m) {
    m.def(
        "_json_route_answers", []() { return json_route_answers(); },
        "How many texts the native JSON route has answered itself in this process.");
}

} // namespace velmora
