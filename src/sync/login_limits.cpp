#include "sync/login_limits.hpp"

#include <algorithm>

namespace ovik::sync {

namespace {

using Clock = LoginLimits::Clock;

void drop_old(std::deque<Clock::time_point>& failures, Clock::time_point now)
{
    while (!failures.empty() && failures.front() + LoginLimits::kWindow <= now) failures.pop_front();
}

// When `failures` holds `limit` or more within the window: the time until
// enough of them have left it.
std::optional<Clock::duration> blocked_for(std::unordered_map<std::string, std::deque<Clock::time_point>>& map,
                                           const std::string& key, size_t limit, Clock::time_point now)
{
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    drop_old(it->second, now);
    if (it->second.size() < limit) return std::nullopt;
    return it->second[it->second.size() - limit] + LoginLimits::kWindow - now;
}

}  // namespace

std::optional<long long> LoginLimits::retry_after(const std::string& username, const std::string& address,
                                                  Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    auto user = blocked_for(by_user_, username, kMaxUserFailures, now);
    auto addr = blocked_for(by_address_, address, kMaxAddressFailures, now);
    if (!user && !addr) return std::nullopt;
    Clock::duration wait = std::max(user.value_or(Clock::duration::zero()), addr.value_or(Clock::duration::zero()));
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::max<long long>(seconds, 1);
}

void LoginLimits::failed(const std::string& username, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    forget_expired(now);
    by_user_[username].push_back(now);
    by_address_[address].push_back(now);
}

void LoginLimits::succeeded(const std::string& username)
{
    std::lock_guard lock(mutex_);
    by_user_.erase(username);
}

// Names and addresses that failed long ago are dropped now and then, so
// guessing many names does not grow the maps for ever.
void LoginLimits::forget_expired(Clock::time_point now)
{
    if (now - last_sweep_ < kWindow) return;
    last_sweep_ = now;
    for (auto* map : {&by_user_, &by_address_}) {
        for (auto it = map->begin(); it != map->end();) {
            drop_old(it->second, now);
            it = it->second.empty() ? map->erase(it) : std::next(it);
        }
    }
}

}  // namespace ovik::sync
