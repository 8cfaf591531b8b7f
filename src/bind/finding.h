#pragma once

// check() of both plans and the Finding class it returns.

#include "common/plan_findings.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// What check() returns: read-only, plain values and the plan's own name objects.
struct FindingView {
    std::optional<Py_ssize_t> entry;
    nanobind::object name;
    std::optional<std::string> path;
    std::string argument;
    int code = 0;
    std::string reason;
    std::string effect;
    bool every_call = false;
    std::string message;
};

std::vector<FindingView> finding_views(std::vector<Finding> &findings);

template <class Plan>
std::vector<FindingView> run_check(Plan &plan, bool (*check)(Plan &, std::vector<Finding> &)) {
    std::vector<Finding> findings;
    if (!check(plan, findings)) throw nanobind::python_error();
    return finding_views(findings);
}

// The Finding class.
void init_finding(nanobind::module_ &m);

} // namespace velmora
