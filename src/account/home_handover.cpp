/*
 * Works out which saved account a Codex home's credentials hold and tells the user when a running
 * Codex there will keep its old account. account_in_home builds the account id the way an import
 * builds it and yields nothing on any Error. HomeHandover takes the home's auth.lock in its
 * constructor and records that account before anything is written; report later compares it with
 * the account written and prints the notices. Notices go only to standard error and name the pids
 * of clients and app-servers separately.
 */
#include "account/home_handover.hpp"

#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "codex/credentials.hpp"
#include "codex/codex_processes.hpp"
#include "platform/env.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// `text` as one shell word.
std::string shell_word(const std::string& text)
{
    // A word is plain only when non-empty and every byte is alphanumeric or one of the listed
    // characters, so an empty path becomes ''.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("/._-+:@%", c);
    });
    if (plain) return text;
    std::string out = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The stop command for the server of `home`: Codex finds it by CODEX_HOME.
std::string daemon_stop_command(const fs::path& home)
{
    std::optional<fs::path> user = platform::home_dir();
    std::error_code ec;
    // The default ~/.codex needs no CODEX_HOME prefix; when the paths cannot be compared (one
    // missing) equivalent reports false and the prefixed form is used.
    if (user && fs::equivalent(*user / ".codex", home, ec)) return "codex app-server daemon stop";
    return fmt::format("CODEX_HOME={} codex app-server daemon stop", shell_word(path_to_string(home)));
}

void notice_running_codex(const fs::path& home)
{
    std::vector<int> clients, servers;
    for (const codex::CodexProcess& p : codex::codex_processes_using_home(home))
        (p.role == codex::CodexRole::AppServer ? servers : clients).push_back(p.pid);
    std::string notice;
    if (!clients.empty())
        notice += fmt::format("提示: Codex 正在使用 {} (pid {})，重启 Codex 后新账号才会生效。\n", path_to_string(home),
                              fmt::join(clients, ", "));
    // The background server outlives the TUI: restarting Codex alone keeps the old account.
    if (!servers.empty())
        notice += fmt::format(
            "提示: Codex 的后台 app-server 正在使用 {} (pid {})，它在 Codex 退出后仍会沿用旧账号；请运行 "
            "`{}` 停止它，新账号才会生效。\n",
            path_to_string(home), fmt::join(servers, ", "), daemon_stop_command(home));
    // With no matching process the notice is empty and nothing is printed.
    std::fputs(notice.c_str(), stderr);
}

}  // namespace

std::optional<std::string> account_in_home(const fs::path& codex_home)
{
    // Homes that cannot hold credentials are skipped before any read.
    if (!codex::may_hold_credentials(codex_home)) return std::nullopt;
    try {
        auto credentials = codex::read_home_credentials(codex_home);
        if (!credentials) return std::nullopt;
        codex::CodexAuthFile auth = codex::parse_home_credentials(*credentials);
        if (codex::is_api_key_mode(auth)) {
            auto key = codex::extract_api_key(auth);
            if (!key) return std::nullopt;
            // Built with default options, as an import builds it, so the id matches a saved
            // API-key account.
            return api_key_account(*key, codex::api_base_url(auth), ApiKeyOptions{}).id;
        }
        if (auth.tokens) return oauth_account(codex::auth_tokens_to_store(*auth.tokens), auth.tokens->account_id).id;
    } catch (const Error&) {
    }
    // Unreadable or unparsable credentials end here as "no account"; only Error is caught, other
    // exceptions propagate.
    return std::nullopt;
}

void report_running_codex(const fs::path& codex_home, const std::string& id)
{
    // A home holding no account also differs from `id`, so it gets the notice when Codex runs
    // there.
    if (account_in_home(codex_home) != id) notice_running_codex(codex_home);
}

HomeHandover::HomeHandover(const fs::path& codex_home)
    : lock_(codex_home), home_(codex_home), before_(account_in_home(codex_home))
{
}

void HomeHandover::report(const std::string& id) const
{
    if (before_ != id) notice_running_codex(home_);
}

}  // namespace ovik::account
