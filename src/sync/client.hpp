// The sync client: connects the local store ("ovik.toml") to a sync server.
// Every request builds its own HTTP client with the maker it is handed; the store is saved only after a
// successful request, so a failed one changes nothing locally. The token is
// sent only in the Authorization header and never printed. An https:// server
// is checked against the system's roots and the CA file given at login (kept
// in the store); a password, body or token never follows a redirect to
// another origin.
#pragma once

#include "account/listing.hpp"
#include "platform/context.hpp"
#include "provider/http_client.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::sync {

struct Endpoint {
    std::string base_url;  // without trailing "/"
    std::string token;
    std::optional<std::string> ca_file;
};

// From the store's sync settings; "未登录 sync server，请先运行 sync login",
// "缺少 sync token，请重新 sync login" or, when the stored CA file is gone,
// "CA 文件不存在: {}".
Endpoint sync_endpoint(const Store& store);
// "Authorization: Bearer <token>"; a control character fails with "构建 Authorization 头失败".
http::Headers auth_headers(const std::string& token);
// GET /v1/state.
AccountSyncState fetch_remote_state(const Endpoint& endpoint, http::ClientMaker make_client = http::client);
// Remote accounts replace local ones with the same id only when strictly newer,
// unknown ones are added, local-only ones stay; then ordered by e-mail
// (ASCII case ignored) and id.
std::vector<Account> merge_accounts(const std::vector<Account>& remote, std::vector<Account> local);
// Cell cutting of the remote table: width-3 characters and "...".
std::string shorten(std::string_view text, size_t width);

// The commands on the store in the Codex home `home`; each returns what it prints.
// `ca_file` is kept as an absolute path; "CA 文件不存在: {}" when it is not there.
std::string login_at(const std::filesystem::path& home, const std::string& server, const std::string& user,
                     const std::string& password, const std::optional<std::filesystem::path>& ca_file = {},
                     http::ClientMaker make_client = http::client);
std::string pull_at(const std::filesystem::path& home, bool force, http::ClientMaker make_client = http::client);
std::string push_at(const std::filesystem::path& home, bool force, http::ClientMaker make_client = http::client);
// As JSON, the accounts' secrets are null unless `format` shows them (account::Format).
std::string remote_at(const std::filesystem::path& home, account::Format format,
                      http::ClientMaker make_client = http::client);
std::string status_at(const std::filesystem::path& home);

// The commands as the command line runs them: the store in the context's
// home, the result on its output, requests through clients `make_client` makes.
void login(const platform::Context& ctx, http::ClientMaker make_client, const std::string& server,
           const std::string& user, const std::string& password,
           const std::optional<std::filesystem::path>& ca_file = {});
void pull(const platform::Context& ctx, http::ClientMaker make_client, bool force);
void push(const platform::Context& ctx, http::ClientMaker make_client, bool force);
void remote(const platform::Context& ctx, http::ClientMaker make_client, account::Format format);
void status(const platform::Context& ctx);

}  // namespace ovik::sync
