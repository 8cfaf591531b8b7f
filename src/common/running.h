#pragma once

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

} // namespace velmora
