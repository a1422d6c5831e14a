// Bounds password guessing at login, in memory: after kMaxUserFailures failed
// logins for one username, or kMaxAddressFailures from one client address,
// within kWindow, further attempts are refused until the oldest of those
// failures leaves the window. A successful login clears its username's count.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ovik::sync {

class LoginLimits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxUserFailures = 5;
    static constexpr size_t kMaxAddressFailures = 20;
    static constexpr std::chrono::seconds kWindow{600};

    // Nothing when an attempt may go on; else the whole seconds (at least 1)
    // until it may.
    std::optional<long long> retry_after(const std::string& username, const std::string& address,
                                         Clock::time_point now = Clock::now());
    void failed(const std::string& username, const std::string& address, Clock::time_point now = Clock::now());
    void succeeded(const std::string& username);

private:
    using Failures = std::deque<Clock::time_point>;
    void forget_expired(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Failures> by_user_;
    std::unordered_map<std::string, Failures> by_address_;
    Clock::time_point last_sweep_{};
};

}  // namespace ovik::sync
