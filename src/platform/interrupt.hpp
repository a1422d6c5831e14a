// Signals that ask this process to stop while it still has clean-up to do
// (putting a home's account back after `run`): SIGINT, SIGTERM and SIGHUP are
// noted instead of ending the process, so the command finishes its work and
// then decides. Programs started meanwhile get the default action again
// (StopSignals blocks the signals instead, a mask that children would inherit).
#pragma once

#include <chrono>
#include <optional>

namespace ovik::platform {

class InterruptLatch {
public:
    // Notes the three signals from now on; one this process ignores (nohup, a
    // shell's background job) stays ignored.
    InterruptLatch();
    // Puts back the actions that were in place.
    ~InterruptLatch();
    InterruptLatch(const InterruptLatch&) = delete;
    InterruptLatch& operator=(const InterruptLatch&) = delete;

    // The first signal noted since the last clear().
    std::optional<int> signal() const;
    void clear();
    // Sleeps for `limit`, or less when a signal is (or was already) noted;
    // returns whether the whole time passed.
    bool sleep(std::chrono::milliseconds limit) const;
};

}  // namespace ovik::platform
