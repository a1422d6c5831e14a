// SIGINT and SIGTERM held back for a long-running command, so it ends between
// its steps, never in the middle of a write: while the object lives the two
// signals stay pending (threads started meanwhile inherit that) until the
// command asks for them, and a signal left unasked is dropped at the end.
#pragma once

#include <chrono>
#include <optional>

#include <signal.h>

namespace ovik::platform {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked to stop, taken now or earlier; nothing yet otherwise.
    std::optional<int> requested();
    // Waits up to `timeout` for a stop signal; returns it, or nothing when the time ran out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    sigset_t set_{};
    sigset_t old_{};
    std::optional<int> received_;
};

}  // namespace ovik::platform
