/*
 * Records the first SIGINT, SIGTERM or SIGHUP in a process-wide atomic instead of letting it end
 * the process; callers then poll, clear or sleep on it. The constructor saves each previous action
 * into g_old by index and the destructor restores them in that order, so kSignals and g_old must
 * stay three long and aligned.
 */
#include "platform/interrupt.hpp"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace ovik::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_noted{0};
struct sigaction g_old[3];

void note(int sig)
{
    int none = 0;
    // Exchanging only from 0 keeps the first signal, so a SIGTERM after SIGINT leaves SIGINT noted
    // until clear().
    g_noted.compare_exchange_strong(none, sig);
}

sigset_t latched_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

InterruptLatch::InterruptLatch()
{
    g_noted = 0;
    struct sigaction sa {};
    sa.sa_handler = note;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < 3; ++i) {
        sigaction(kSignals[i], nullptr, &g_old[i]);
        // An ignored signal keeps SIG_IGN; restoring g_old later puts back the same action.
        if (g_old[i].sa_handler == SIG_IGN) continue;
        sigaction(kSignals[i], &sa, nullptr);
    }
}

InterruptLatch::~InterruptLatch()
{
    for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &g_old[i], nullptr);
}

std::optional<int> InterruptLatch::signal() const
{
    int sig = g_noted.load();
    if (sig == 0) return std::nullopt;
    return sig;
}

void InterruptLatch::clear()
{
    g_noted = 0;
}

bool InterruptLatch::sleep(std::chrono::milliseconds limit) const
{
    // Blocked between the look at the flag and the wait, so a signal arriving
    // in between interrupts the wait instead of being missed.
    sigset_t latched = latched_set();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &latched, &old);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool slept = false;
    while (!signal()) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            slept = true;
            break;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // ppoll waits with the old mask, so a blocked signal runs note() and ends the wait; the
        // loop then sees the flag.
        ppoll(nullptr, 0, &ts, &old);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return slept;
}

}  // namespace ovik::platform
