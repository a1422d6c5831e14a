/*
 * Shows the quota table as a live full-screen view that refreshes on a timer. Shown holds the last
 * good rows, when they were fetched and why the latest refresh failed; view_lines turns that state
 * into the lines of one frame. quota_watch checks the terminal and the interval, then, inside a
 * scope that holds an interrupt latch and raw terminal mode, polls keys for at most a second at a
 * time. It refreshes when the deadline passes or `r` is pressed, and redraws when the width
 * changes. A latched signal is raised again only once that scope has ended.
 */
#include "account/quota_watch.hpp"

#include "account/quota.hpp"
#include "platform/env.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <optional>

namespace ovik::account {

namespace {

struct Shown {
    std::optional<QuotaRows> rows;
    int64_t fetched_at = 0;
    std::optional<std::string> stale_reason;  // why the last refresh failed
};

std::vector<std::string> view_lines(const Shown& shown, const Look& look, int interval, int64_t now)
{
    std::vector<std::string> lines{dim(look, fmt::format("ovik quota · 每 {} 秒刷新 · r 立即刷新 · q 退出", interval)),
                                   ""};
    if (shown.rows) {
        std::string table = quota_screen_table(shown.rows->rows, look, now);
        // Each piece of the table that ends in a newline becomes one entry.
        for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = table.substr(start, end - start);
            // While the latest refresh failed, the whole table is dimmed.
            lines.push_back(shown.stale_reason ? dim(look, line) : line);
        }
    }
    lines.push_back("");
    std::string when = clock::format_local(shown.fetched_at, "%H:%M:%S");
    if (shown.stale_reason) {
        std::string reason = text::escape_control(*shown.stale_reason);
        // With rows on screen, `when` is the time of the last good fetch; with none, only the
        // reason is shown.
        std::string line = shown.rows ? fmt::format("刷新失败，显示的是 {} 的数据（已过期）: {}", when, reason)
                                      : fmt::format("刷新失败: {}", reason);
        lines.push_back(paint(look, Level::Empty, line));
    } else if (shown.rows && shown.rows->failures > 0) {
        // The accounts that failed show their cached figures.
        std::string reason;
        for (const QuotaRow& row : shown.rows->rows)
            if (row.error && reason.empty()) reason = text::escape_control(*row.error);
        lines.push_back(paint(
            look, Level::Empty,
            fmt::format("{} {} 个账号刷新失败，显示的是上次的数据（已过期）: {}", when, shown.rows->failures, reason)));
    } else {
        lines.push_back(dim(look, fmt::format("更新于 {}", when)));
    }
    // A line wider than the terminal would wrap and push the view down.
    if (look.columns > 0)
        for (std::string& line : lines) line = text::take_width(line, look.columns);
    return lines;
}

}  // namespace

void quota_watch(const platform::Context& ctx, const std::vector<std::string>& accounts, int interval_seconds,
                 ColorChoice color)
{
    // Both output and input must be terminals, because keys are read from standard input.
    if (!platform::is_terminal(ctx.out) || !platform::stdin_is_terminal()) fail("--watch 需要在终端上运行");
    if (interval_seconds < kWatchMinInterval) fail("--interval 至少为 {} 秒", kWatchMinInterval);
    std::optional<int> signal;
    {
        // Leaving this scope runs the destructors that restore the terminal before any signal is
        // raised.
        platform::InterruptLatch latch;
        platform::RawTerminal terminal(ctx.out);
        Shown shown;
        Look look = look_for(ctx, color);
        auto draw = [&] {
            std::fputs(platform::screen_frame(view_lines(shown, look, interval_seconds, ctx.now())).c_str(), ctx.out);
            std::fflush(ctx.out);
        };
        auto refresh = [&] {
            try {
                shown.rows = refresh_quota_rows(ctx, accounts);
                shown.stale_reason.reset();
                shown.fetched_at = ctx.now();
            } catch (const std::exception& e) {
                shown.stale_reason = top_message(e);
                // When rows exist, fetched_at keeps the time of the last success, so the stale
                // line names it.
                if (!shown.rows) shown.fetched_at = ctx.now();
            }
        };
        using steady = std::chrono::steady_clock;
        // Starting at now makes the first pass refresh at once.
        auto next = steady::now();
        while (!(signal = latch.signal())) {
            if (steady::now() >= next) {
                refresh();
                // The deadline is set after the refresh finishes, so a slow fetch does not shorten
                // the next wait.
                next = steady::now() + std::chrono::seconds(interval_seconds);
                draw();
            }
            // A second at most between looks, to follow a resized window.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now()).count();
            // For example, a deadline 45 seconds away waits 1000 ms, and a deadline already passed
            // waits 0 ms.
            std::optional<platform::Key> key = terminal.read_key(static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)));
            if (key && (key->kind == platform::Key::Interrupt || key->kind == platform::Key::Escape ||
                        (key->kind == platform::Key::Char && (key->text == "q" || key->text == "Q"))))
                break;
            // Moving the deadline to now makes the next pass refresh.
            if (key && key->kind == platform::Key::Char && (key->text == "r" || key->text == "R")) next = steady::now();
            Look now_look = look_for(ctx, color);
            // The look is recomputed on every pass, but the frame is redrawn only when the column
            // count changed.
            if (now_look.columns != look.columns) {
                look = now_look;
                draw();
            }
        }
    }
    // The terminal is back as it was; now the signal may end the process.
    if (signal) std::raise(*signal);
}

}  // namespace ovik::account
