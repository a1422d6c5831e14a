#include "account/home_handover.hpp"

#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "codex/codex_config.hpp"
#include "codex/codex_processes.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

void notice_running_codex(const fs::path& home)
{
    std::vector<int> pids = codex::codex_pids_using_home(home);
    if (pids.empty()) return;
    std::fputs(fmt::format("提示: Codex 正在使用 {} (pid {})，重启 Codex 后新账号才会生效。\n", path_to_string(home),
                           fmt::join(pids, ", "))
                   .c_str(),
               stderr);
}

void notice_credentials_store(const fs::path& home)
{
    toml::table config;
    try {
        config = codex::read_config(codex_config_path(home));
    } catch (const Error&) {
        return;  // a config Codex cannot read is reported by Codex itself
    }
    const toml::node* node = config.get("cli_auth_credentials_store");
    if (!node) return;
    std::string value;
    if (auto s = node->value<std::string>()) {
        value = *s;
    } else {
        std::ostringstream out;
        node->visit([&](const auto& n) { out << n; });
        value = out.str();
    }
    if (value == "file") return;
    std::fputs(fmt::format("提示: {} 的 config.toml 设置了 cli_auth_credentials_store = \"{}\"，Codex 可能不会读取 "
                           "auth.json。\n",
                           path_to_string(home), value)
                   .c_str(),
               stderr);
}

}  // namespace

std::optional<std::string> account_in_home(const fs::path& codex_home)
{
    std::error_code ec;
    if (!fs::exists(auth_path(codex_home), ec)) return std::nullopt;
    try {
        codex::CodexAuthFile auth = codex::read_auth_file(auth_path(codex_home));
        if (codex::is_api_key_mode(auth)) {
            auto key = codex::extract_api_key(auth);
            if (!key) return std::nullopt;
            return api_key_account(*key, codex::api_base_url(auth), ApiKeyOptions{}).id;
        }
        if (auth.tokens) return oauth_account(codex::auth_tokens_to_store(*auth.tokens), auth.tokens->account_id).id;
    } catch (const Error&) {
    }
    return std::nullopt;
}

void report_running_codex(const fs::path& codex_home, const std::string& id)
{
    if (account_in_home(codex_home) != id) notice_running_codex(codex_home);
}

HomeHandover::HomeHandover(const fs::path& codex_home)
    : lock_(codex_home), home_(codex_home), before_(account_in_home(codex_home))
{
}

void HomeHandover::report(const std::string& id) const
{
    if (before_ != id) notice_running_codex(home_);
    notice_credentials_store(home_);
}

}  // namespace ovik::account
