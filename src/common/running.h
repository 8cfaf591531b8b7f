#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace velmora {

// Counts one execution of a plan for as long as it lives, so that the plan's builders can refuse
// to change entries that a running execution is reading.
template <class Plan> class RunningGuard {
public:
    explicit RunningGuard(Plan &p) : plan_(p) { ++plan_.running; }
    ~RunningGuard() { --plan_.running; }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;

private:
    Plan &plan_;
};

// A builder (`method`, e.g. "RowPlan.add()") called while the plan is executing raises
// RuntimeError: the execution under way reads the entries it would change.
inline void refuse_while_running(bool running, const char *method) {
    if (running)
        throw nanobind::builtin_exception(
            nanobind::exception_type::runtime_error,
            (std::string(method) + " called while the plan is executing").c_str());
}

} // namespace velmora
