/*
 * Runs the sync commands against a server over HTTP. Each command loads the store, takes the URL,
 * token and CA file from its sync settings, and makes one request through exchange. Only after
 * that request succeeds does it open a StoreTransaction, write the outcome and commit. exchange
 * builds a fresh client per call, caps the reply size, turns an error reply into a failure showing
 * a cut, escaped body, and decodes the JSON. Pull merges remote accounts and removals into the
 * local store. Push sends the whole store with the last revision seen and records the revision
 * returned.
 */
#include "sync/client.hpp"

#include "account/custody.hpp"
#include "codex/identifiers.hpp"
#include "platform/files.hpp"
#include "store/paths.hpp"
#include "sync/wire.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/table.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

using json = nlohmann::json;

// Trimmed, without trailing "/".
std::string clean_url(std::string_view raw)
{
    return text::trim_trailing(text::trim(raw), '/');
}

// How much of an error reply's body an error message shows.
constexpr size_t kShownBodyBytes = http::kErrorBodyBytes;
// The largest state document taken: the most the server reads of a state file.
constexpr size_t kMaxDocumentBytes = platform::kMaxReadBytes;

// One exchange of the sync API with its messages: "sync <op> 请求失败",
// "读取 sync <op> 响应失败", "sync <op> 失败: status=..., body=..." and
// "解析 sync <op> 响应失败". `refused` may fail with its own message for an error reply.
template <typename Decode>
auto exchange(const char* op, const std::string& method, const std::string& url, const std::string* body,
              const http::Headers& headers, const std::optional<std::string>& ca_file, http::ClientMaker make_client,
              Decode decode, const std::function<void(const http::Response&)>& refused = {})
{
    // A new client per call, so no connection or setting carries over between commands.
    http::Client client = make_client();
    // The stored CA file is added only when one was given at login.
    if (ca_file) client.trust_ca_file(*ca_file);
    // A pull or push is answered with the whole document, a login with a token.
    client.limit_reply(std::string_view(op) == "login" ? http::kReplyBytes : kMaxDocumentBytes);
    http::Response response = http::send_with_context(
        fmt::format("sync {} 请求失败", op), fmt::format("读取 sync {} 响应失败", op),
        [&] { return body ? client.send_json(method, url, *body, headers) : client.get(url, headers); });
    // The caller's handler runs first and may fail with its own message; if it returns, the
    // generic failure below follows.
    if (!response.ok() && refused) refused(response);
    // A hostile or broken server may answer with megabytes or terminal escapes.
    if (!response.ok())
        fail("sync {} 失败: status={}, body={}", op, http::status_text(response.status),
             text::escape_control(text::cut_bytes(text::to_valid_utf8(response.body), kShownBodyBytes)));
    // A body that is not JSON, or that decode rejects, fails under this parse message.
    return with_context(fmt::format("解析 sync {} 响应失败", op), [&] { return decode(parse_json(response.body)); });
}

std::string or_dash(const std::optional<std::string>& value)
{
    return value ? *value : "-";
}

template <typename T>
std::string number_or_dash(const std::optional<T>& value)
{
    return value ? std::to_string(*value) : "-";
}

// A push based on an older revision than the server's. Every server version
// answers "revision mismatch: expected=…, current=N".
void refuse_stale_push(const http::Response& response, uint64_t local)
{
    // Only a 409 gets the stale-revision message; any other status returns to the generic failure
    // in exchange.
    if (response.status != 409) return;
    constexpr std::string_view key = "current=";
    size_t at = response.body.find(key);
    uint64_t server = 0;
    // Points just past "current=" in the body, or is null when the key is missing.
    const char* digits = at == std::string::npos ? nullptr : response.body.data() + at + key.size();
    // from_chars reads the leading digits: "current=42, ..." gives 42. With no digits there, the
    // message below without the server's revision is used.
    if (digits && std::from_chars(digits, response.body.data() + response.body.size(), server).ec == std::errc())
        fail(
            "sync push 被拒绝: 服务器上的账号库已是 revision {}，本机上次同步的是 revision {}。请先运行 `ovik sync "
            "pull` 合并，再 push。",
            server, local);
    fail("sync push 被拒绝: 服务器上的账号库比本机上次同步的 revision {} 新。请先运行 `ovik sync pull` 合并，再 push。",
         local);
}

std::string local_time_or_dash(const std::optional<int64_t>& seconds)
{
    return seconds ? clock::format_local(*seconds) : "-";
}

void require_ca_file(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) fail("CA 文件不存在: {}", path);
}

}  // namespace

Endpoint sync_endpoint(const Store& store)
{
    // A missing URL and one that is blank after cleaning fail alike.
    std::string url = store.sync.server_url ? clean_url(*store.sync.server_url) : "";
    if (url.empty()) fail("未登录 sync server，请先运行 sync login");
    if (!store.sync.token) fail("缺少 sync token，请重新 sync login");
    // Checked on every command, so a CA file removed since login fails before any request is sent.
    if (store.sync.ca_file) require_ca_file(*store.sync.ca_file);
    return Endpoint{url, *store.sync.token, store.sync.ca_file};
}

http::Headers auth_headers(const std::string& token)
{
    std::string value = "Bearer " + token;
    // A line break here would start a header of the sender's choosing.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw Error("invalid HTTP header value: control character").context("构建 Authorization 头失败");
    return {{"Authorization", value}};
}

AccountSyncState fetch_remote_state(const Endpoint& endpoint, http::ClientMaker make_client)
{
    return exchange("pull", "GET", endpoint.base_url + "/v1/state", nullptr, auth_headers(endpoint.token),
                    endpoint.ca_file, make_client, [](const json& v) { return sync_state_from_json(v); });
}

std::vector<Account> merge_accounts(const std::vector<Account>& remote, std::vector<Account> local)
{
    for (const Account& r : remote) {
        // Matches by id only; with equal updated_at the local copy stays.
        auto it = std::find_if(local.begin(), local.end(), [&](const Account& a) { return a.id == r.id; });
        if (it == local.end()) local.push_back(r);
        else if (it->updated_at < r.updated_at) *it = r;
    }
    // Stable, so equal keys keep their merged order. Example: "B@x" sorts after "a@x" because
    // emails compare lowercased, and the same email falls back to id.
    std::stable_sort(local.begin(), local.end(), [](const Account& a, const Account& b) {
        std::string ea = text::ascii_lower(a.email), eb = text::ascii_lower(b.email);
        return ea != eb ? ea < eb : a.id < b.id;
    });
    return local;
}

std::string shorten(std::string_view text, size_t width)
{
    return text::shorten_dots(text::escape_control(text), width);
}

std::string login_at(const fs::path& home, const std::string& server, const std::string& user,
                     const std::string& password, const std::optional<fs::path>& ca_file, http::ClientMaker make_client)
{
    std::string url = clean_url(server);
    if (url.empty()) fail("server URL 不能为空");
    // Kept absolute: later commands may run from another folder.
    std::optional<std::string> ca;
    if (ca_file) {
        // "~" is expanded first, then the path is made absolute.
        ca = path_to_string(fs::absolute(expand_home(*ca_file)));
        require_ca_file(*ca);
    }
    std::string body = login_request_to_json({user, password}).dump();
    // Login sends no Authorization header; the reply must decode to a token, or nothing is stored.
    std::string token = exchange("login", "POST", url + "/v1/login", &body, {}, ca, make_client,
                                 [](const json& v) { return login_response_from_json(v); });

    account::StoreTransaction tx(home);
    Store& store = tx.store();
    store.sync.server_url = url;
    store.sync.username = user;
    store.sync.token = token;
    store.sync.ca_file = ca;
    // Cleared so the next push to this server expects revision 0.
    store.sync.last_remote_revision.reset();
    tx.commit();
    return fmt::format("sync login 成功: {} ({})\n", url, user);
}

std::string pull_at(const fs::path& home, bool force, http::ClientMaker make_client)
{
    // The request runs before the transaction, so a failed pull leaves the store untouched.
    AccountSyncState remote = fetch_remote_state(sync_endpoint(Store::load(home)), make_client);
    // Applied to the store as it is now; new token sets reach the homes that hold older ones.
    account::StoreTransaction tx(home);
    Store& store = tx.store();
    size_t before = store.accounts.size();
    // Force takes the remote accounts as they are; merge keeps local-only accounts and newer local
    // copies.
    store.accounts = force ? remote.accounts : merge_accounts(remote.accounts, std::move(store.accounts));
    // A reply without removals counts as an empty list.
    std::vector<Removal> remote_removals = remote.removals.value_or(std::vector<Removal>{});
    // Force drops the local removals and keeps only the remote ones.
    store.removals = merge_removals(force ? std::vector<Removal>{} : store.removals, remote_removals,
                                    clock::now_seconds());
    // Runs after both merges, so an account removed on either side leaves the merged list.
    apply_removals(store.accounts, store.removals);
    store.sync.last_remote_revision = remote.revision;
    store.sync.last_pull_at = clock::now_seconds();
    tx.commit();
    return fmt::format("sync pull 完成: accounts={} -> {}, revision={}, mode={}\n", before, store.accounts.size(),
                       remote.revision, force ? "force" : "merge");
}

std::string push_at(const fs::path& home, bool force, http::ClientMaker make_client)
{
    // Loaded once; the accounts reported at the end are those sent, even if the store changes
    // meanwhile.
    const Store sent = Store::load(home);
    Endpoint endpoint = sync_endpoint(sent);
    PutStateRequest request;
    // A home that never pulled or pushed expects revision 0.
    request.expected_revision = sent.sync.last_remote_revision.value_or(0);
    request.force = force;
    request.state.revision = *request.expected_revision;
    request.state.updated_at = clock::now_seconds();
    request.state.accounts = sent.accounts;
    request.state.removals = sent.removals;
    std::string body = put_state_request_to_json(request).dump();
    AccountSyncState reply = exchange(
        "push", "PUT", endpoint.base_url + "/v1/state", &body, auth_headers(endpoint.token), endpoint.ca_file,
        make_client, [](const json& v) { return sync_state_from_json(v); },
        [&](const http::Response& r) { refuse_stale_push(r, *request.expected_revision); });

    // Only the revision and push time are written; the accounts are left as they are now.
    account::StoreTransaction tx(home);
    tx.store().sync.last_remote_revision = reply.revision;
    tx.store().sync.last_push_at = clock::now_seconds();
    tx.commit();
    // A server of an older version stores the accounts and drops the removals.
    if (!sent.removals.empty() && !reply.removals)
        std::fputs(
            "提示: sync server 版本较旧，没有保存已删除账号的记录，其他机器不会删除这些账号；请升级 sync server。\n",
            stderr);
    return fmt::format("sync push 完成: accounts={}, revision={}, mode={}\n", sent.accounts.size(), reply.revision,
                       force ? "force" : "normal");
}

std::string remote_at(const fs::path& home, account::Format format, http::ClientMaker make_client)
{
    Store store = Store::load(home);
    Endpoint endpoint = sync_endpoint(store);
    AccountSyncState state = fetch_remote_state(endpoint, make_client);
    // JSON output: each account entry is rebuilt through account_json so the format decides what
    // it shows.
    if (format != account::Format::Text) {
        ojson doc = sync_state_to_json(state);
        for (size_t i = 0; i < state.accounts.size(); ++i)
            doc["accounts"][i] = account::account_json(state.accounts[i], format);
        return pretty_json(doc) + "\n";
    }

    std::string out = fmt::format("remote: {} ({}) revision={}\n", text::escape_control(endpoint.base_url),
                                  text::escape_control(or_dash(store.sync.username)), state.revision);
    if (state.accounts.empty()) return out + "远端账号库为空。\n";
    // Widths of the seven columns; the last one, Quota, is given width 0 and Cut::None.
    const text::Table table({{22, text::Cut::Dots},
                             {16, text::Cut::Dots},
                             {34, text::Cut::Dots},
                             {10, text::Cut::None, true, false},
                             {18, text::Cut::Dots},
                             {12, text::Cut::Dots},
                             {0, text::Cut::None, false, false}});
    out += table.row({"ID", "Alias", "Email", "Mode", "Model", "Provider", "Quota"});
    for (const Account& a : state.accounts) {
        bool api_key = a.auth_mode == AuthMode::ApiKey;
        // For API-key accounts the Email column shows the base URL, or the default one when none
        // is set.
        std::string email = api_key ? a.api_base_url.value_or(codex::kDefaultApiBaseUrl) : a.email;
        std::string provider = or_dash(api_key ? a.api_provider_name : a.plan_type);
        // A window the endpoint did not report is "-", not 100%.
        auto left = [](const std::optional<int64_t>& window, int32_t percent) {
            return window ? fmt::format("{}%", percent) : std::string("-");
        };
        // An account with no quota shows "-" for the whole cell.
        std::string quota = a.quota ? fmt::format(
                                          "5h={}, weekly={}",
                                          left(a.quota->primary_window_seconds, a.quota->primary_remaining_percent),
                                          left(a.quota->secondary_window_seconds, a.quota->secondary_remaining_percent))
                                    : "-";
        out += table.row(
            {a.id, or_dash(a.alias), email, auth_mode_text(a.auth_mode), or_dash(a.model), provider, quota});
    }
    return out;
}

std::string status_at(const fs::path& home)
{
    Store store = Store::load(home);
    const SyncConfig& s = store.sync;
    // The token shows only as "<stored>" or "-".
    return fmt::format(
        "server: {}\nuser: {}\ntoken: {}\nlast_pull_at: {}\nlast_push_at: {}\nlast_remote_revision: {}\n",
        or_dash(s.server_url), or_dash(s.username), s.token ? "<stored>" : "-", local_time_or_dash(s.last_pull_at),
        local_time_or_dash(s.last_push_at), number_or_dash(s.last_remote_revision));
}

namespace {

void print(FILE* out, const std::string& text)
{
    // Written as raw bytes, so nothing in the text is taken as a format directive.
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

void login(const platform::Context& ctx, http::ClientMaker make_client, const std::string& server,
           const std::string& user, const std::string& password, const std::optional<fs::path>& ca_file)
{
    print(ctx.out, login_at(ctx.home, server, user, password, ca_file, make_client));
}

void pull(const platform::Context& ctx, http::ClientMaker make_client, bool force)
{
    print(ctx.out, pull_at(ctx.home, force, make_client));
}

void push(const platform::Context& ctx, http::ClientMaker make_client, bool force)
{
    print(ctx.out, push_at(ctx.home, force, make_client));
}

void remote(const platform::Context& ctx, http::ClientMaker make_client, account::Format format)
{
    print(ctx.out, remote_at(ctx.home, format, make_client));
}

void status(const platform::Context& ctx)
{
    print(ctx.out, status_at(ctx.home));
}

}  // namespace ovik::sync
