#include "platform/stop_signals.hpp"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace ovik::platform {

StopSignals::StopSignals()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

StopSignals::~StopSignals()
{
    // A stop signal still pending would end the process as it unblocks: take it first.
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {}
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::optional<int> StopSignals::requested()
{
    return wait(std::chrono::milliseconds(0));
}

std::optional<int> StopSignals::wait(std::chrono::milliseconds timeout)
{
    if (received_) return received_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        int sig = sigtimedwait(&set_, nullptr, &ts);
        if (sig > 0) return received_ = sig;
        // EINTR: another signal's handler ran; the time left is waited again.
        if (errno != EINTR || left.count() == 0) return std::nullopt;
    }
}

}  // namespace ovik::platform
