/*
 * Runs the interactive account picker behind switch --pick. switch_pick refreshes the cached
 * quota, and run_picker then redraws the filtered screen table after each key until Enter, Escape,
 * Ctrl-C or a caught signal ends it. A caught signal is re-raised only after run_picker has
 * returned, so its raw terminal and interrupt latch are already destroyed; a chosen id goes to
 * switch_account.
 */
#include "account/picker.hpp"

#include "account/custody.hpp"
#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "platform/env.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <csignal>

namespace ovik::account {

namespace {

// id is set only when Enter picks a shown account; signal records what the interrupt latch caught
// so that the caller can re-raise it.
struct Choice {
    std::optional<std::string> id;  // none: cancelled
    std::optional<int> signal;
};

std::vector<std::string> picker_lines(const Store& store, const std::vector<const Account*>& shown,
                                      const std::string& filter, size_t selected, const Look& look)
{
    std::vector<std::string> lines{dim(look, "选择账号: ↑/↓ 移动 · 输入文字筛选 · Enter 切换 · Esc 取消"),
                                   "筛选: " + text::escape_control(filter)};
    if (shown.empty()) lines.push_back(dim(look, "没有匹配的账号"));
    else
        for (std::string& line : screen_table(store, shown, look, clock::now_seconds(), selected))
            lines.push_back(std::move(line));
    // With a known width every line is cut to it, so that no line wraps and shifts the redrawn
    // frame.
    if (look.columns > 0)
        for (std::string& line : lines) line = text::take_width(line, look.columns);
    return lines;
}

Choice run_picker(const platform::Context& ctx, const Store& store, const Look& start_look)
{
    Choice choice;
    platform::InterruptLatch latch;
    platform::RawTerminal terminal(ctx.out);
    const std::vector<const Account*> all = table_order(store);
    std::string filter;
    size_t selected = 0;
    Look look = start_look;
    // The loop condition stores the latch's signal, so a signal caught between keys ends the
    // picker with that signal recorded.
    while (!(choice.signal = latch.signal())) {
        std::vector<const Account*> shown = filter_accounts(all, filter);
        // Down never checks the end, so this clamp pulls the cursor back: with 3 shown accounts a
        // selection of 5 becomes 2, and an empty list resets it to 0.
        if (selected >= shown.size()) selected = shown.empty() ? 0 : shown.size() - 1;
        std::fputs(platform::screen_frame(picker_lines(store, shown, filter, selected, look)).c_str(), ctx.out);
        std::fflush(ctx.out);
        std::optional<platform::Key> key;
        while (!key && !latch.signal()) key = terminal.read_key(1000);
        if (!key) continue;
        switch (key->kind) {
        case platform::Key::Enter:
            if (!shown.empty()) choice.id = shown[selected]->id;
            if (!shown.empty()) return choice;
            break;
        case platform::Key::Escape:
        case platform::Key::Interrupt:
            return choice;
        case platform::Key::Up:
            if (selected > 0) --selected;
            break;
        case platform::Key::Down:
            ++selected;
            break;
        case platform::Key::Backspace:
            // Removes the last character, not the last byte, so a multi-byte character typed into
            // the filter is removed whole.
            if (!filter.empty()) filter = text::take_chars(filter, text::char_count(filter) - 1);
            selected = 0;
            break;
        case platform::Key::Char:
            filter += key->text;
            selected = 0;
            break;
        case platform::Key::Other:
            break;
        }
        look = look_for(ctx, ColorChoice::Auto);
    }
    return choice;
}

}  // namespace

std::vector<const Account*> filter_accounts(const std::vector<const Account*>& rows, const std::string& filter)
{
    std::string needle = text::ascii_lower(filter);
    std::vector<const Account*> found;
    for (const Account* a : rows) {
        // Matches on any of the three fields but adds the account only once; an empty filter is
        // found in every field, so it keeps all accounts.
        for (const std::string& field : {a->alias.value_or(""), a->email, a->id}) {
            if (text::ascii_lower(field).find(needle) == std::string::npos) continue;
            found.push_back(a);
            break;
        }
    }
    return found;
}

bool wants_picker(const platform::Context& ctx)
{
    return platform::is_terminal(ctx.out) && platform::stdin_is_terminal() && Store::load(ctx.home).meta.switch_picker;
}

void switch_pick(const platform::Context& ctx, const SwitchArgs& args)
{
    if (!platform::is_terminal(ctx.out) || !platform::stdin_is_terminal()) fail("--pick 需要在终端上运行");
    Store store = load_synced_store(ctx.home);
    if (store.accounts.empty()) fail("没有可切换的账号");
    // The bars show cached figures, brought up to date like the account table's.
    std::vector<std::string> ids;
    for (const Account& a : store.accounts) ids.push_back(a.id);
    refresh_quotas_in_custody(ctx.home, store, ids, true, kFreshQuotaSeconds, store.settings.quota_concurrency);

    Choice choice = run_picker(ctx, store, look_for(ctx, ColorChoice::Auto));
    if (choice.signal) std::raise(*choice.signal);
    if (!choice.id) {
        fmt::print(ctx.out, "已取消，未切换账号。\n");
        return;
    }
    // The copy keeps the other switch options the caller gave, while naming the picked account.
    SwitchArgs chosen = args;
    chosen.pick = false;
    chosen.auto_select = false;
    chosen.account = *choice.id;
    switch_account(ctx, chosen);
}

}  // namespace ovik::account
