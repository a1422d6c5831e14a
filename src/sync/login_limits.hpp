// Bounds password guessing at login, in memory, without letting anyone lock a
// user out. Failures are counted within kWindow per (username, address), per
// address and per username:
// - kMaxPairFailures for one name from one address close that pair, and
//   kMaxAddressFailures from one address close the address, until the oldest
//   of those failures leaves the window;
// - a name that failed kFreeUserFailures times, from any addresses, is slowed:
//   after its n-th failure its next try waits 2^(n - kFreeUserFailures)
//   seconds (at most kMaxUserDelay), but only for addresses that failed
//   themselves: a right password from an address without failures is never
//   refused because of other addresses' failures.
// A success clears its pair and its name's count. Each count lives in a table of kMaxEntries,
// which forgets the least recently used entry when full: memory stays bounded
// however many names and addresses are tried.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovik::sync {

class LoginLimits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxPairFailures = 5;
    static constexpr size_t kMaxAddressFailures = 20;
    static constexpr size_t kFreeUserFailures = 5;
    static constexpr std::chrono::seconds kMaxUserDelay{300};
    static constexpr std::chrono::seconds kWindow{600};
    static constexpr size_t kMaxEntries = 8192;

    // Nothing when an attempt may go on; else the whole seconds (at least 1)
    // until it may.
    std::optional<long long> retry_after(const std::string& username, const std::string& address,
                                         Clock::time_point now = Clock::now());
    void failed(const std::string& username, const std::string& address, Clock::time_point now = Clock::now());
    void succeeded(const std::string& username, const std::string& address);

    // The rule itself over the failures kept elsewhere (a database), each list
    // within the window, oldest first, at most as long as its table keeps: by
    // the pair, by the address and by the name; null or empty when none.
    using Times = std::vector<Clock::time_point>;
    static std::optional<long long> wait_for(const Times* pair, const Times* address, const Times* user,
                                             Clock::time_point now);
    // How many failures per key the rule looks at: pair, address, name.
    static constexpr size_t kKeepPair = kMaxPairFailures;
    static constexpr size_t kKeepAddress = kMaxAddressFailures;
    static constexpr size_t kKeepUser = kFreeUserFailures + 10;

    // The most entries any of its tables holds, for tests of the bound.
    size_t entries() const;

private:
    // Failure times per key, the newest `keep` of them, in a table of at most
    // kMaxEntries keys that drops the least recently used one when full.
    class Table {
    public:
        explicit Table(size_t keep) : keep_(keep) {}
        // The failures within the window, oldest first; null when none.
        const std::vector<Clock::time_point>* failures(const std::string& key, Clock::time_point now);
        void add(const std::string& key, Clock::time_point now);
        void erase(const std::string& key);
        size_t size() const { return index_.size(); }

    private:
        struct Entry {
            std::string key;
            std::vector<Clock::time_point> times;
        };
        size_t keep_;
        std::list<Entry> entries_;  // most recently used first
        std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    };

    mutable std::mutex mutex_;
    Table by_pair_{kKeepPair};
    Table by_address_{kKeepAddress};
    Table by_user_{kKeepUser};
};

}  // namespace ovik::sync
