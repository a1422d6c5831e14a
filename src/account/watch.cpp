/*
 * Runs the `watch` loop: each round refreshes the quota of every OAuth account, then checks each
 * watched home and switches it to another account when its account needs a login, is below the
 * threshold, or when another account would be better to spend first. watch validates the arguments
 * and the store once, then repeats rounds on a fixed interval measured from each round's start
 * until a stop signal arrives. watch_round loads a synced snapshot, picks the policy and reports
 * refresh failures. Each home is handled by watch_home in its own StoreTransaction; its errors
 * become switch_failed events, and a whole round's error becomes round_failed.
 */
#include "account/watch.hpp"

#include "account/custody.hpp"
#include "account/home_handover.hpp"
#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// One line of the watch log. `kind` is the JSON `event`: "switch", "ok",
// "no_usable_account", "refresh_failed", "home_missing", "skipped",
// "switch_failed", "round_failed", "stopped".
struct Event {
    std::string kind;
    std::string text;  // the line after the time stamp
    ojson fields = ojson::object();  // the JSON members after time and event
};

void emit(const platform::Context& ctx, const WatchArgs& args, const Event& e)
{
    int64_t now = ctx.now();
    if (args.json) {
        ojson line = {{"time", clock::rfc3339(now)}, {"event", e.kind}};
        for (const auto& [key, value] : e.fields.items()) line[key] = value;
        // The replace handler keeps invalid UTF-8 in a message from throwing during dump.
        fmt::print(ctx.out, "{}\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        // Control characters are escaped so that each event stays on one text line.
        fmt::print(ctx.out, "{} {}\n", clock::format_local(now, "%Y-%m-%d %H:%M:%S"), text::escape_control(e.text));
    }
    // A log read by journald or `tail -f` wants each event as it happens.
    std::fflush(ctx.out);
}

// A watched home: its name and folder.
struct WatchedHome {
    std::string name;
    fs::path path;
    bool is_default = false;
};

// The folder of each watched home in `store`; nothing for a name the store no longer has.
std::optional<WatchedHome> find_watched(const platform::Context& ctx, const Store& store, const std::string& name)
{
    // "default" always maps to ctx.home and is not looked up among the store's homes.
    if (name == "default") return WatchedHome{name, ctx.home, true};
    const Home* home = store.find_home(name);
    if (!home) return std::nullopt;
    return WatchedHome{name, expand_home(fs::path(home->path)), false};
}

std::string who(const Account& account)
{
    // Accounts without an e-mail are named by their id.
    return account.email.empty() ? account.id : account.email;
}

// Why `account` is left: "needs_login", "five_hour" or "weekly".
std::string reason_to_leave(const Account& account, int32_t threshold)
{
    if (account.requires_reauth) return "needs_login";
    // This dereference is reached only past the needs_login check; from watch_home, the quota is
    // then non-stale, so it is set.
    const Quota& q = *account.quota;
    // For example, with threshold 5 and 3% left in a present primary window the reason is
    // five_hour; otherwise the weekly window is blamed.
    if (q.primary_window_seconds && q.primary_remaining_percent < threshold) return "five_hour";
    return "weekly";
}

std::string reason_text(const std::string& reason)
{
    if (reason == "needs_login") return "需要重新登录";
    if (reason == "sooner_reset") return "的每周配额可以晚些再用";
    return reason == "five_hour" ? "5 小时配额不足" : "每周配额不足";
}

ojson account_fields(const Account& account)
{
    return {{"id", account.id},
            {"email", account.email},
            {"quota", account.quota ? quota_to_json(*account.quota) : ojson()}};
}

void watch_home(const platform::Context& ctx, const WatchArgs& args, AutoPolicy policy, const WatchedHome& home,
                int64_t round_start)
{
    ojson where = {{"home", home.name}, {"path", path_to_string(home.path)}};
    std::error_code ec;
    // A missing folder yields an event before any lock or transaction is taken.
    if (!fs::is_directory(home.path, ec)) {
        return emit(
            ctx, args,
            {"home_missing", fmt::format("{}: Codex 目录不存在: {}", home.name, path_to_string(home.path)), where});
    }
    StoreTransaction tx(ctx.home, {home.path});
    Store& store = tx.store();
    // The current account is whatever auth.json holds, not the store's current id.
    std::optional<std::string> held = account_in_home(home.path);
    const Account* current = held ? store.account_by_id(*held) : nullptr;
    if (!current) {
        return emit(ctx, args, {"skipped", fmt::format("{}: auth.json 中没有已保存的账号，跳过", home.name), where});
    }
    where["account"] = account_fields(*current);
    // Quota the refresh could not renew is no ground for a switch (the failure was reported).
    bool stale = !current->quota || current->quota->updated_at < round_start - kFreshQuotaSeconds;
    std::string reason;
    std::optional<std::string> best;
    // A needed login forces a switch even on stale quota; a low figure alone does not.
    if (below_threshold(*current, args.threshold) && (!stale || current->requires_reauth)) {
        reason = reason_to_leave(*current, args.threshold);
        where["reason"] = reason;
        best = replacement_for(store, current, policy, args.threshold);
        if (!best) {
            return emit(
                ctx, args,
                {"no_usable_account",
                 fmt::format("{}: {} {}，没有可用的账号可切换", home.name, who(*current), reason_text(reason)), where});
        }
    } else if (!stale && (best = sooner_to_spend(store, *current, policy, args.threshold))) {
        reason = "sooner_reset";
        where["reason"] = reason;
    } else {
        return emit(
            ctx, args,
            {"ok", fmt::format("{}: {} ({})，无需切换", home.name, who(*current), format_quota(*current)), where});
    }
    std::string from = who(*current);
    // A bound home would get its old account back at the next `run --home`.
    if (!home.is_default)
        if (Home* record = store.find_home_mut(home.name); record && record->bound_account_id)
            record->bound_account_id = *best;
    // Only the default home becomes current; no out stream is passed, so this event line replaces
    // the switch message.
    hand_home_over(tx, home.path, *best, home.is_default);
    // The chosen account is read from the store after the commit to report its quota.
    const Account* chosen = tx.store().account_by_id(*best);
    if (!chosen) fail("账号不存在: {}", *best);
    where["to"] = account_fields(*chosen);
    where["policy"] = std::string(policy_name(policy));
    emit(ctx, args,
         {"switch",
          fmt::format("{}: {} {}，已切换到 {} ({})", home.name, from, reason_text(reason), who(*chosen),
                      format_quota(*chosen)),
          where});
}

std::vector<std::string> watched_names(const WatchArgs& args)
{
    return args.homes.empty() ? std::vector<std::string>{"default"} : args.homes;
}

}  // namespace

void watch_round(const platform::Context& ctx, const WatchArgs& args, platform::StopSignals* stop)
{
    // round_start is taken before the refresh, so quotas refreshed in this round count as fresh in
    // watch_home.
    const int64_t round_start = ctx.now();
    Store snapshot = load_synced_store(ctx.home);
    const AutoPolicy policy = choose_policy(snapshot, args.policy);
    // Every round asks afresh (API-key accounts have no quota to ask for).
    std::vector<std::string> ids;
    for (const Account& a : snapshot.accounts)
        if (a.auth_mode == AuthMode::OAuth) ids.push_back(a.id);
    QuotaRefreshReport report = refresh_quotas_in_custody(ctx.home, snapshot, ids, false, 0,
                                                          snapshot.settings.quota_concurrency);
    for (const QuotaFailure& f : report.failures)
        emit(ctx, args,
             {"refresh_failed",
              fmt::format("配额刷新失败: {}: {}", f.id, f.message),
              {{"account", f.id}, {"message", f.message}}});

    for (const std::string& name : watched_names(args)) {
        // Stop requests are checked only between homes; a home already started is finished.
        if (stop && stop->requested()) return;
        // Homes are looked up in the snapshot, so one removed since start is reported as
        // home_missing and skipped.
        std::optional<WatchedHome> home = find_watched(ctx, snapshot, name);
        if (!home) {
            emit(ctx, args, {"home_missing", fmt::format("{}: home 已不存在", name), {{"home", name}}});
            continue;
        }
        // One home's trouble (its lock, a failed token refresh) leaves the others watched.
        try {
            watch_home(ctx, args, policy, *home, round_start);
        } catch (const Error& e) {
            emit(ctx, args,
                 {"switch_failed",
                  fmt::format("{}: 切换失败: {}", name, e.one_line()),
                  {{"home", name}, {"message", e.one_line()}}});
        }
    }
}

void watch(const platform::Context& ctx, const WatchArgs& args)
{
    if (args.interval_seconds < kMinWatchInterval) fail("--interval 至少为 {} 秒", kMinWatchInterval);
    if (args.threshold < 0 || args.threshold > 100) fail("--threshold 必须在 0 到 100 之间");
    {
        // This store is scoped so it is released before the rounds begin.
        Store store = Store::load(ctx.home);
        if (store.accounts.empty()) fail("没有已保存的账号，请先使用 ovik login 或 ovik import 添加账号");
        for (const std::string& name : watched_names(args))
            if (name != "default" && !store.find_home(name)) fail("home 不存在: {}", name);
        // choose_policy is called here only for its checks; its result is discarded and computed
        // again in each round.
        choose_policy(store, args.policy);
    }
    // With once there is no stop handling, and a round's error propagates to the caller.
    if (args.once) return watch_round(ctx, args);

    platform::StopSignals stop;
    for (;;) {
        // The steady clock keeps wall-clock jumps from stretching or shortening the wait.
        const auto started = std::chrono::steady_clock::now();
        try {
            watch_round(ctx, args, &stop);
        } catch (const Error& e) {
            emit(ctx, args, {"round_failed", fmt::format("本轮失败: {}", e.one_line()), {{"message", e.one_line()}}});
        }
        // For example, with interval 300 and a round of 40 seconds the wait is 260 seconds; a
        // round longer than the interval waits zero and the next starts at once.
        auto next = started + std::chrono::seconds(args.interval_seconds);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        // wait returns true when a signal arrives during the pause, which ends the loop.
        if (stop.requested() || stop.wait(std::max(left, std::chrono::milliseconds(0)))) break;
    }
    emit(ctx, args, {"stopped", "已停止", {}});
}

}  // namespace ovik::account
