/*
 * Keeps login failure times in three least-recently-used tables, keyed by name and address
 * together, by address alone and by name alone, all behind one mutex. failed records a failure in
 * all three tables. retry_after reads the failures still inside the window and passes them to
 * wait_for, which works out the earliest moment another attempt is allowed. succeeded clears the
 * pair and name tables but leaves the address count alone.
 */
#include "sync/login_limits.hpp"

#include <algorithm>

namespace ovik::sync {

namespace {

using Clock = LoginLimits::Clock;

// The list is oldest first, so the failures that have aged out form a prefix. A failure at t=0
// with a 600 s window is dropped at now=600, because 0+600 > 600 is false.
void drop_old(std::vector<Clock::time_point>& times, Clock::time_point now)
{
    auto first_kept = std::find_if(times.begin(), times.end(),
                                   [&](Clock::time_point t) { return t + LoginLimits::kWindow > now; });
    times.erase(times.begin(), first_kept);
}

// The NUL keeps ("ab","c") and ("a","bc") on separate keys, unless the username itself holds a
// NUL.
std::string pair_key(const std::string& username, const std::string& address)
{
    return username + '\0' + address;
}

}  // namespace

const std::vector<Clock::time_point>* LoginLimits::Table::failures(const std::string& key, Clock::time_point now)
{
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    drop_old(it->second->times, now);
    // A key whose failures have all aged out is removed, so it no longer takes one of the
    // kMaxEntries slots.
    if (it->second->times.empty()) {
        erase(key);
        return nullptr;
    }
    // The splice moves the entry to the most-recently-used front; list iterators stay valid, so
    // index_ needs no update.
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->times;
}

void LoginLimits::Table::add(const std::string& key, Clock::time_point now)
{
    auto it = index_.find(key);
    if (it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
    } else {
        // The least recently used entry is evicted before inserting, so the table never grows past
        // kMaxEntries.
        if (index_.size() >= kMaxEntries) {
            index_.erase(entries_.back().key);
            entries_.pop_back();
        }
        entries_.push_front({key, {}});
        it = index_.emplace(key, entries_.begin()).first;
    }
    std::vector<Clock::time_point>& times = it->second->times;
    drop_old(times, now);
    times.push_back(now);
    // Only the newest keep_ failures stay; with keep_=5, a sixth failure erases the oldest one.
    if (times.size() > keep_) times.erase(times.begin(), times.end() - static_cast<ptrdiff_t>(keep_));
}

void LoginLimits::Table::erase(const std::string& key)
{
    auto it = index_.find(key);
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
}

std::optional<long long> LoginLimits::wait_for(const Times* pair, const Times* address, const Times* user,
                                               Clock::time_point now)
{
    auto some = [](const Times* t) { return t && !t->empty() ? t : nullptr; };
    pair = some(pair);
    address = some(address);
    user = some(user);
    Clock::time_point open_at = now;
    auto until_in_window = [&](const Times* times, size_t limit) {
        // The failure at size-limit is the oldest of the newest `limit` failures. With failures at
        // 0, 10, 20, 30 and 40 s and a limit of 5, the attempt opens at 0+600.
        if (times && times->size() >= limit) open_at = std::max(open_at, (*times)[times->size() - limit] + kWindow);
    };
    until_in_window(pair, kMaxPairFailures);
    until_in_window(address, kMaxAddressFailures);
    // The growing delay of a name guessed at binds only addresses that failed too.
    const Times* of_user = address ? user : nullptr;
    if (of_user && of_user->size() >= kFreeUserFailures) {
        // The shift is capped at 16, and the delay is then capped at kMaxUserDelay. With 7 name
        // failures there are 2 doublings, so the next attempt waits 4 s after the last failure.
        size_t doublings = std::min<size_t>(of_user->size() - kFreeUserFailures, 16);
        auto delay = std::min<Clock::duration>(std::chrono::seconds(int64_t{1} << doublings), kMaxUserDelay);
        open_at = std::max(open_at, of_user->back() + delay);
    }
    if (open_at <= now) return std::nullopt;
    // Time left is rounded up to whole seconds and never reported below 1; 0.2 s left becomes 1.
    return std::max<long long>(std::chrono::ceil<std::chrono::seconds>(open_at - now).count(), 1);
}

std::optional<long long> LoginLimits::retry_after(const std::string& username, const std::string& address,
                                                  Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const Times* pair = by_pair_.failures(pair_key(username, address), now);
    const Times* from_address = by_address_.failures(address, now);
    // The name table is read only when the address has failures, so other lookups neither prune it
    // nor refresh its recency.
    const Times* of_user = from_address ? by_user_.failures(username, now) : nullptr;
    return wait_for(pair, from_address, of_user, now);
}

void LoginLimits::failed(const std::string& username, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    by_pair_.add(pair_key(username, address), now);
    by_address_.add(address, now);
    by_user_.add(username, now);
}

void LoginLimits::succeeded(const std::string& username, const std::string& address)
{
    std::lock_guard lock(mutex_);
    // The address count survives a success, so that address's failures still count toward
    // kMaxAddressFailures.
    by_pair_.erase(pair_key(username, address));
    by_user_.erase(username);
}

size_t LoginLimits::entries() const
{
    std::lock_guard lock(mutex_);
    return std::max({by_pair_.size(), by_address_.size(), by_user_.size()});
}

}  // namespace ovik::sync
