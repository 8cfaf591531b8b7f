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

// Marks a plan's set_model() as under way for as long as it lives.
template <class Plan> class BindingGuard {
public:
    explicit BindingGuard(Plan &p) : plan_(p) { plan_.in_set_model = true; }
    ~BindingGuard() { plan_.in_set_model = false; }
    BindingGuard(const BindingGuard &) = delete;
    BindingGuard &operator=(const BindingGuard &) = delete;

private:
    Plan &plan_;
};

// A builder called by Python code that set_model() ran, on the plan being bound, raises
// RuntimeError: the binding under way would be left naming one model and holding another's parts.
inline void refuse_while_binding(bool binding, const char *method) {
    if (binding)
        throw nanobind::builtin_exception(
            nanobind::exception_type::runtime_error,
            (std::string(method) + " called while set_model() is binding the plan").c_str());
}

} // namespace velmora
