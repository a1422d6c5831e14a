// A deterministic simulation of a heavy Codex user with several accounts: four
// weeks in five-minute steps, no network and no sleeping. The accounts' quota is
// simulated (weekly windows that reset at staggered times, five-hour windows
// that start at first use) and reported to ovik's own selection code as the
// usage endpoint would report it (whole percents, reset times). For each
// scenario, switching mode and policy it prints the demand served and the
// quota left to expire at weekly resets, next to an upper bound computed with
// full knowledge of the future. The last line is the worst ratio of
// `soonest-reset` to the bound; the exit status is 1 when a goal is missed.
#include "account/auto_select.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace ovik;
using account::AutoPolicy;

namespace {

constexpr int64_t kStep = 300;  // seconds
constexpr int64_t kHour = 3600, kDay = 24 * kHour, kWeek = 7 * kDay;
constexpr int64_t kStart = 1767571200;  // Monday 2026-01-05 00:00 UTC
constexpr int64_t kWeeks = 4;
constexpr double kWeekly = 100;  // units of work an account's weekly window allows
constexpr double kFiveHour = 25;  // units its five-hour window allows
constexpr double kEpsilon = 1e-9;

struct Scenario {
    std::string name;
    std::vector<double> reset_offsets_days;  // first weekly reset of each account, days after the start
    double demand;  // weekly demand in accounts' weekly capacity
    bool staggered;
};

// Demand per step: weekdays 9:00 to 18:00.
double demand_at(int64_t t, double weekly_demand)
{
    int64_t since = t - kStart;
    int64_t day = (since / kDay) % 7, hour = (since % kDay) / kHour;
    if (day >= 5 || hour < 9 || hour >= 18) return 0;
    return weekly_demand * kWeekly / (5 * 9 * (kHour / kStep));
}

struct SimAccount {
    int64_t weekly_reset;  // next reset
    double weekly_used = 0;
    std::optional<int64_t> window_end;  // of the five-hour window in progress
    double window_used = 0;
    double expired = 0;  // weekly quota left unused at resets

    void advance(int64_t t)
    {
        while (t >= weekly_reset) {
            expired += kWeekly - weekly_used;
            weekly_used = 0;
            weekly_reset += kWeek;
        }
        if (window_end && t >= *window_end) {
            window_end.reset();
            window_used = 0;
        }
    }
    double room() const { return std::max(0.0, std::min(kWeekly - weekly_used, kFiveHour - window_used)); }
    double use(int64_t t, double amount)
    {
        amount = std::min(amount, room());
        if (amount <= kEpsilon) return 0;
        if (!window_end) window_end = t + 5 * kHour;
        weekly_used += amount;
        window_used += amount;
        return amount;
    }
    // What the usage endpoint reports: whole percents left, rounded down.
    Quota quota(int64_t t) const
    {
        Quota q;
        q.primary_remaining_percent = static_cast<int32_t>(
            std::floor(100 * (kFiveHour - window_used) / kFiveHour + kEpsilon));
        q.primary_reset_time = window_end.value_or(t + 5 * kHour);
        q.secondary_remaining_percent = static_cast<int32_t>(
            std::floor(100 * (kWeekly - weekly_used) / kWeekly + kEpsilon));
        q.secondary_reset_time = weekly_reset;
        q.updated_at = t;
        return q;
    }
};

std::vector<SimAccount> fresh_accounts(const Scenario& s)
{
    std::vector<SimAccount> out;
    for (double d : s.reset_offsets_days) out.push_back({kStart + static_cast<int64_t>(d * kDay)});
    return out;
}

Store store_of(const std::vector<SimAccount>& accounts, int64_t t)
{
    Store store;
    for (size_t i = 0; i < accounts.size(); ++i) {
        Account a;
        a.id = fmt::format("a{}", i);
        a.email = a.id + "@example.com";
        a.plan_type = "plus";
        a.quota = accounts[i].quota(t);
        store.accounts.push_back(a);
    }
    return store;
}

struct Outcome {
    double served = 0, demand = 0, expired = 0;
    int switches = 0;
};

enum class Mode { WhenUsedUp, Watch };

// Switching as ovik does: when the account in use is used up (as `run --auto
// --carry-on` hands over), or every five minutes as `watch` does (when it is
// under 5%, or for an account whose quota must be spent sooner).
Outcome simulate(const Scenario& s, AutoPolicy policy, Mode mode)
{
    std::vector<SimAccount> accounts = fresh_accounts(s);
    std::optional<size_t> current;
    Outcome out;
    auto take = [&](const std::optional<std::string>& id) {
        if (!id) return false;
        current = static_cast<size_t>(std::stoul(id->substr(1)));
        ++out.switches;
        return true;
    };
    // The best usable account but the one in use, as the hand-over of a used-up account picks it.
    auto choose = [&](int64_t t) {
        Store store = store_of(accounts, t);
        std::optional<std::string> except;
        if (current) except = store.accounts[*current].id;
        return take(account::best_usable_account(store, policy, 0, except));
    };
    for (int64_t t = kStart; t < kStart + kWeeks * kWeek; t += kStep) {
        for (SimAccount& a : accounts) a.advance(t);
        double want = demand_at(t, s.demand);
        out.demand += want;
        if (mode == Mode::Watch) {
            Store store = store_of(accounts, t);
            const Account* in_use = current ? &store.accounts[*current] : nullptr;
            std::optional<std::string> next = account::replacement_for(store, in_use, policy, 5);
            if (!next && in_use) next = account::sooner_to_spend(store, *in_use, policy, 5);
            take(next);
            if (current) out.served += accounts[*current].use(t, want);
            continue;
        }
        while (want > kEpsilon) {
            if (!current || accounts[*current].room() <= kEpsilon) {
                if (!choose(t)) break;
            }
            double got = accounts[*current].use(t, want);
            want -= got;
            out.served += got;
            if (got <= kEpsilon && !choose(t)) break;
        }
    }
    for (const SimAccount& a : accounts) out.expired += a.expired;
    return out;
}

// A small max-flow (Edmonds-Karp): the bound below is the optimum of a relaxation.
class Flow {
public:
    explicit Flow(size_t nodes) : cap_(nodes, std::vector<double>(nodes, 0)) {}
    void add(size_t from, size_t to, double capacity) { cap_[from][to] += capacity; }
    double max_flow(size_t source, size_t sink)
    {
        double total = 0;
        for (;;) {
            std::vector<std::optional<size_t>> parent(cap_.size());
            std::vector<size_t> queue{source};
            parent[source] = source;
            for (size_t q = 0; q < queue.size() && !parent[sink]; ++q)
                for (size_t v = 0; v < cap_.size(); ++v)
                    if (!parent[v] && cap_[queue[q]][v] > kEpsilon) {
                        parent[v] = queue[q];
                        queue.push_back(v);
                    }
            if (!parent[sink]) return total;
            double push = std::numeric_limits<double>::max();
            for (size_t v = sink; v != source; v = *parent[v]) push = std::min(push, cap_[*parent[v]][v]);
            for (size_t v = sink; v != source; v = *parent[v]) {
                cap_[*parent[v]][v] -= push;
                cap_[v][*parent[v]] += push;
            }
            total += push;
        }
    }

private:
    std::vector<std::vector<double>> cap_;
};

// With full knowledge of the future, no schedule serves more than this: each
// workday's demand may come from any account, an account gives at most its
// weekly quota per weekly window and at most two five-hour windows a day (a
// window starts at first use, and work hours hold two starts at most). Resets
// fall at night, so each account's day lies in one weekly window. The optimum
// of that relaxation is a max-flow: source -> day -> (account, day) -> (account,
// week) -> sink.
Outcome upper_bound(const Scenario& s)
{
    const size_t n = s.reset_offsets_days.size();
    const int64_t days = kWeeks * 7;
    // The weekly window of account `a` that day `d` (its work hours) falls in.
    auto period = [&](size_t a, int64_t d) {
        int64_t first = kStart + static_cast<int64_t>(s.reset_offsets_days[a] * kDay);
        int64_t noon = kStart + d * kDay + 12 * kHour;
        return noon < first ? 0 : 1 + (noon - first) / kWeek;
    };
    const int64_t periods = kWeeks + 2;
    const size_t source = 0, sink = 1, day0 = 2, account_day0 = day0 + days, account_week0 = account_day0 + n * days;
    Flow flow(account_week0 + n * periods);
    Outcome out;
    for (int64_t d = 0; d < days; ++d) {
        double demand = 0;
        for (int64_t t = kStart + d * kDay; t < kStart + (d + 1) * kDay; t += kStep) demand += demand_at(t, s.demand);
        out.demand += demand;
        flow.add(source, day0 + d, demand);
        for (size_t a = 0; a < n; ++a) {
            size_t account_day = account_day0 + a * days + d;
            flow.add(day0 + d, account_day, 2 * kFiveHour);
            flow.add(account_day, account_week0 + a * periods + period(a, d), 2 * kFiveHour);
        }
    }
    for (size_t a = 0; a < n; ++a)
        for (int64_t p = 0; p < periods; ++p) flow.add(account_week0 + a * periods + p, sink, kWeekly);
    out.served = flow.max_flow(source, sink);
    return out;
}

// Resets of `n` accounts spread over the week, at 02:00 on whole days.
std::vector<double> staggered(int n)
{
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(std::round(7.0 * (i + 1) / n) + 2.0 / 24);
    return out;
}

std::vector<double> at_days(std::vector<double> days)
{
    for (double& d : days) d += 2.0 / 24;
    return days;
}

}  // namespace

int main()
{
    // The simulated work hours are in UTC, and the policy counts weekdays in local time.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::vector<Scenario> scenarios = {
        {"2 accounts, staggered resets", staggered(2), 1.6, true},
        {"2 accounts, heavy, staggered", staggered(2), 2.4, true},
        {"3 accounts, staggered resets", staggered(3), 2.4, true},
        {"3 accounts, heavy, staggered", staggered(3), 3.6, true},
        {"5 accounts, staggered resets", staggered(5), 4.0, true},
        {"5 accounts, heavy, staggered", staggered(5), 6.0, true},
        {"3 accounts, resets 1 day apart", at_days({5, 6, 7}), 3.0, true},
        {"3 accounts, same reset", at_days({7, 7, 7}), 3.0, false},
    };
    const std::vector<std::pair<Mode, const char*>> modes = {{Mode::WhenUsedUp, "when used up"},
                                                             {Mode::Watch, "watch, every 5 min"}};
    double worst = std::numeric_limits<double>::max();
    std::vector<std::string> missed;
    fmt::print("{:<32} {:<20} {:<14} {:>9} {:>8} {:>9} {:>8} {:>7}\n", "scenario", "switching", "policy", "served",
               "of bound", "expired", "switches", "");
    for (const Scenario& s : scenarios) {
        Outcome bound = upper_bound(s);
        fmt::print("{:<32} {:<20} {:<14} {:>9.1f} {:>7.1f}% {:>9} {:>8} (demand {:.1f})\n", s.name, "-", "upper bound",
                   bound.served, 100.0, "-", "-", bound.demand);
        for (const auto& [mode, mode_name] : modes) {
            Outcome base = simulate(s, AutoPolicy::MostLeft, mode);
            Outcome soon = simulate(s, AutoPolicy::SoonestReset, mode);
            for (const auto& [name, o] : {std::pair<const char*, Outcome&>{"most-left", base}, {"soonest-reset", soon}})
                fmt::print("{:<32} {:<20} {:<14} {:>9.1f} {:>7.1f}% {:>9.1f} {:>8}\n", s.name, mode_name, name,
                           o.served, 100 * o.served / bound.served, o.expired, o.switches);
            double ratio = soon.served / bound.served;
            worst = std::min(worst, ratio);
            std::string where = fmt::format("{}, {}", s.name, mode_name);
            if (ratio < 0.98)
                missed.push_back(fmt::format("{}: soonest-reset serves {:.1f}% of the bound", where, 100 * ratio));
            if (soon.served < base.served - 1e-6)
                missed.push_back(fmt::format("{}: soonest-reset serves less than most-left", where));
            // "Clearly more": at least 2% of the bound more where resets are staggered and the default wastes that much.
            if (s.staggered && bound.served - base.served > 0.02 * bound.served &&
                soon.served - base.served < 0.02 * bound.served)
                missed.push_back(fmt::format("{}: soonest-reset gains under 2% over most-left", where));
        }
    }
    for (const std::string& m : missed) fmt::print("MISSED: {}\n", m);
    fmt::print("worst soonest-reset / upper bound: {:.4f}\n", worst);
    return missed.empty() ? 0 : 1;
}
