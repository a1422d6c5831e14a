// The sync client against a real server on a free loopback port in this process.
#include "sync/client.hpp"
#include "account/registry.hpp"
#include "sync/server.hpp"
#include "sync/server_store.hpp"

#include "support/e2e.hpp"
#include "support/capture.hpp"
#include "support/errors.hpp"
#include "support/jwt.hpp"
#include "support/loopback_http.hpp"
#include "support/private_home.hpp"
#include "sync/fixtures.hpp"
#include "sync/raw_http.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::sync;
using ovik::test::sync_account;
using ovik::test::thrown_error;

namespace {

// Ids in list order, so tests compare the order as well as the content.
std::vector<std::string> ids(const std::vector<Account>& accounts)
{
    std::vector<std::string> out;
    for (const Account& a : accounts) out.push_back(a.id);
    return out;
}

// Runs a real sync server with its data folder under the temp dir and adds user alice/pw before
// each test; each "machine" is its own subfolder of that dir.
class SyncClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose, and base() reads the real port back; the lambda discards
        // the server's log lines.
        server_ = std::make_unique<RunningServer>("127.0.0.1:0", data(), [](const std::string&) {});
        add_user("alice", "pw", data());
    }

    fs::path data() const { return dir_.path() / "data"; }
    // Two machines: each its own Codex home with its own store.
    fs::path home(const std::string& name) const { return dir_.path() / name; }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

    // Loads whatever store the machine has, replaces only its accounts and saves, so sync settings
    // from an earlier login stay.
    void seed(const std::string& machine, const std::vector<Account>& accounts)
    {
        Store store = Store::load(home(machine));
        store.accounts = accounts;
        store.save(home(machine));
    }
    Store load(const std::string& machine) const { return Store::load(home(machine)); }
    std::string store_text(const std::string& machine) const
    {
        fs::path p = home(machine) / "ovik.toml";
        return fs::exists(p) ? test::read_text(p) : "<none>";
    }
    void logged_in(const std::string& machine) { login_at(home(machine), base(), "alice", "pw"); }
    // A machine logged in to a server that answers every request with one zstd-encoded document.
    std::unique_ptr<test::CannedServer> served_zstd(const std::string& machine, const std::string& compressed)
    {
        // Content-Length is the compressed size, so the client gets exactly the encoded bytes. The
        // saved store holds only the URL and token "t", so the machine starts with no accounts.
        // The caller must keep the returned server alive through the pull.
        auto canned = std::make_unique<test::CannedServer>(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: "
                        "zstd\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        compressed.size(), compressed));
        Store store;
        store.sync.server_url = fmt::format("http://127.0.0.1:{}", canned->port());
        store.sync.token = "t";
        store.save(home(machine));
        return canned;
    }

    test::TempDir dir_;
    std::unique_ptr<RunningServer> server_;
};

}  // namespace

TEST(SyncMerge, NewerRemoteWinsUnknownAddedThenOrderedByEmailAndId)
{
    // Lower-casing the emails, alpha@ for ids a and b comes before old@, then same@, then zed@.
    // Equal emails fall back to the id, so oauth_a precedes oauth_b.
    std::vector<Account> local{sync_account("oauth_same", "same@x.com", 50), sync_account("oauth_old", "old@x.com", 10),
                               sync_account("oauth_mine", "Zed@x.com", 10)};
    Account same_remote = sync_account("oauth_same", "same@x.com", 50);
    same_remote.alias = "remote";
    Account newer = sync_account("oauth_old", "old@x.com", 11);
    newer.alias = "newer";
    std::vector<Account> remote{same_remote, newer, sync_account("oauth_b", "ALPHA@x.com"),
                                sync_account("oauth_a", "alpha@x.com")};

    std::vector<Account> merged = merge_accounts(remote, local);
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"oauth_a", "oauth_b", "oauth_old", "oauth_same", "oauth_mine"}));
    // The remote oauth_old has updated_at 11 against the local 10, so the remote record with its
    // alias replaces the local one.
    EXPECT_EQ(merged[2].alias, "newer");
    EXPECT_FALSE(merged[3].alias.has_value());  // equal times keep the local record

    // Byte order after lowering ASCII letters: a prefix first, "_" (0x5f) before "c".
    std::vector<Account> order{sync_account("2", "abc"), sync_account("1", "ab"), sync_account("3", "AB_")};
    // An empty remote list leaves merge_accounts only sorting the local records.
    EXPECT_EQ(ids(merge_accounts({}, order)), (std::vector<std::string>{"1", "3", "2"}));
}

TEST(SyncClientParts, EndpointAndAuthorizationHeader)
{
    Store store;
    // A store with no URL, or one of only whitespace, counts as not logged in; a URL without a
    // token gets a different message.
    EXPECT_EQ(thrown_error([&] { sync_endpoint(store); }).message(), "未登录 sync server，请先运行 sync login");
    store.sync.server_url = "  \t";
    EXPECT_EQ(thrown_error([&] { sync_endpoint(store); }).message(), "未登录 sync server，请先运行 sync login");
    store.sync.server_url = " http://h:1/// ";
    EXPECT_EQ(thrown_error([&] { sync_endpoint(store); }).message(), "缺少 sync token，请重新 sync login");
    store.sync.token = "tok";
    Endpoint e = sync_endpoint(store);
    EXPECT_EQ(e.base_url, "http://h:1");
    EXPECT_EQ(e.token, "tok");

    // A tab is allowed in the value, but CR/LF, other control bytes and DEL are refused, so the
    // token can never end the header line.
    EXPECT_EQ(auth_headers("a\tb"), (http::Headers{{"Authorization", "Bearer a\tb"}}));
    for (const char* bad : {"a\r\nX-Evil: 1", "a\x01", "a\x7f"})
        EXPECT_EQ(thrown_error([&] { auth_headers(bad); }).message(), "构建 Authorization 头失败");
    // Longer text keeps max−3 characters and adds "...": ten characters into 5 give "ab...";
    // exactly 5 stay as they are.
    EXPECT_EQ(shorten("abcdefghij", 5), "ab...");
    EXPECT_EQ(shorten("abcde", 5), "abcde");
}

TEST_F(SyncClient, LoginStoresTheCleanedUrlAndClearsTheRevision)
{
    Store before = Store::load(home("a"));
    // The revision and the pull time are set beforehand, so the test can see that login clears
    // only the revision.
    before.sync.last_remote_revision = 5;
    before.sync.last_pull_at = 7;
    before.save(home("a"));

    EXPECT_EQ(login_at(home("a"), " " + base() + "// ", "alice", "pw"), "sync login 成功: " + base() + " (alice)\n");
    SyncConfig s = load("a").sync;
    EXPECT_EQ(s.server_url, base());
    EXPECT_EQ(s.username, "alice");
    ASSERT_TRUE(s.token.has_value());
    // The server keeps only a hash of the session token; the newest session's hash must match the
    // token the client saved.
    EXPECT_EQ(load_server_store(data()).sessions.back().token_hash, hash_token(*s.token));
    EXPECT_FALSE(s.last_remote_revision.has_value());
    EXPECT_EQ(s.last_pull_at, 7);

    // " / " trims to an empty URL and is refused before any request is made.
    EXPECT_EQ(thrown_error([&] { login_at(home("b"), " / ", "alice", "pw"); }).message(), "server URL 不能为空");
}

TEST_F(SyncClient, FailedRequestsLeaveTheStoreAlone)
{
    Error wrong = thrown_error([&] { login_at(home("a"), base(), "alice", "bad"); });
    // The 401 shows its status text and the server's body, and no store file is created.
    EXPECT_EQ(wrong.message(), "sync login 失败: status=401 Unauthorized, body=用户名或密码错误");
    EXPECT_EQ(store_text("a"), "<none>");

    EXPECT_EQ(thrown_error([&] { pull_at(home("a"), false); }).message(), "未登录 sync server，请先运行 sync login");

    logged_in("a");
    std::string saved = store_text("a");
    // With the server stopped, each command fails to connect. That surfaces as a request failure
    // with at least one cause under it, and the saved store is left unchanged.
    server_->stop();
    // Unary + turns each captureless lambda into a plain function pointer, so the braced list has
    // a single element type.
    for (auto run : {+[](const fs::path& h) { pull_at(h, false); }, +[](const fs::path& h) { push_at(h, true); },
                     +[](const fs::path& h) { remote_at(h, account::Format::Text); }}) {
        Error e = thrown_error([&] { run(home("a")); });
        EXPECT_TRUE(e.message() == "sync pull 请求失败" || e.message() == "sync push 请求失败") << e.message();
        EXPECT_GE(e.chain().size(), 2u);
    }
    EXPECT_EQ(store_text("a"), saved);
}

TEST(SyncClientParts, ABodyCutShortIsAReadFailure)
{
    // Every reply announces 100 bytes, sends 5 and hangs up.
    httplib::Server server;
    auto cut_short = [](const httplib::Request&, httplib::Response& res) {
        // The provider writes 5 of the promised 100 bytes and returns false, which closes the
        // connection in mid-body.
        res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("{\"to", 5);
            return false;
        });
    };
    server.Post("/v1/login", cut_short);
    server.Get("/v1/state", cut_short);
    server.Put("/v1/state", cut_short);
    test::LoopbackHttp serving(server);

    test::TempDir dir;
    std::string base = serving.base_url();
    // A body cut short is reported as a failure to read the reply, not as a failed request.
    EXPECT_EQ(thrown_error([&] { login_at(dir.path(), base, "alice", "pw"); }).message(), "读取 sync login 响应失败");
    Store store;
    store.sync.server_url = base;
    store.sync.token = "tok";
    store.save(dir.path());
    EXPECT_EQ(thrown_error([&] { pull_at(dir.path(), false); }).message(), "读取 sync pull 响应失败");
    EXPECT_EQ(thrown_error([&] { push_at(dir.path(), false); }).message(), "读取 sync push 响应失败");
}

// A server of an older version stores the accounts but not `removals`: the
// user hears that removals do not travel instead of finding accounts come back.
TEST(SyncClientParts, AServerThatDropsRemovalsIsNamed)
{
    httplib::Server server;
    std::string received;
    // Keeps the pushed body and answers with a state that has no removals field.
    server.Put("/v1/state", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        res.set_content(R"({"revision":1,"updated_at":5,"accounts":[]})", "application/json");
    });
    test::LoopbackHttp serving(server);
    test::TempDir dir;
    Store store;
    store.sync.server_url = serving.base_url();
    store.sync.token = "tok";
    store.save(dir.path());
    test::Captured quiet = test::capture_output([&] { push_at(dir.path(), false); });
    // With nothing removed, the missing field in the reply raises no warning.
    EXPECT_EQ(quiet.err, "");  // nothing removed, nothing lost

    store = Store::load(dir.path());
    store.removals = {{"oauth_gone", 1700000000}};
    store.save(dir.path());
    test::Captured warned = test::capture_output([&] { push_at(dir.path(), false); });
    // The removal was sent; the warning comes only from its absence in the reply.
    EXPECT_NE(nlohmann::json::parse(received)["state"]["removals"][0]["id"], nullptr);
    EXPECT_EQ(warned.err,
              "提示: sync server 版本较旧，没有保存已删除账号的记录，其他机器不会删除这些账号；请升级 sync server。\n");
}

TEST(SyncClientParts, AnErrorReplyIsShownCutAndEscaped)
{
    // A hostile server answers every request with 5 MiB of terminal escapes.
    httplib::Server server;
    server.Post("/v1/login", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        std::string body = "\x1b[2J";
        while (body.size() < (size_t{5} << 20)) body += "\x1b[31mPWNED\a";
        res.set_content(body, "text/plain");
    });
    test::LoopbackHttp serving(server);

    test::TempDir dir;
    std::string message = thrown_error([&] { login_at(dir.path(), serving.base_url(), "alice", "pw"); }).message();

    // The body is cut by raw bytes first, then each control byte is written as \x and two hex
    // digits, with an ellipsis marking the cut.
    std::string shown = "\\x1b[2J";
    // The first 1 KiB: 4 bytes, then whole 12-byte repeats and 8 bytes of the last one.
    for (int i = 0; i < 92; ++i) shown += "\\x1b[31mPWNED\\x07";
    shown += "\\x1b[31mPWN…";
    EXPECT_EQ(message, "sync login 失败: status=500 Internal Server Error, body=" + shown);
    // No raw ESC byte may reach the message, and the failed login saved nothing.
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "ovik.toml"));
}

TEST_F(SyncClient, RemoteTableEscapesControlCharacters)
{
    logged_in("a");
    Account hostile = sync_account("oauth_0123456789abcdef01", "\x1b]0;x\x07@example.com");
    // The email carries a title-setting sequence; the alias holds ESC plus the two UTF-8 bytes of
    // U+009B.
    hostile.alias = "\x1b[2J\xc2\x9b";  // ESC and the C1 control U+009B
    seed("a", {hostile});
    push_at(home("a"), false);

    std::string table = remote_at(home("a"), account::Format::Text);
    // The table shows U+009B as one escape of its code point, \x9b, not as its two UTF-8 bytes.
    EXPECT_NE(table.find(" \\x1b[2J\\x9b   "), std::string::npos) << table;
    EXPECT_NE(table.find(" \\x1b]0;x\\x07@example.com "), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    // JSON escapes them its own way; the stored record keeps them as they are.
    EXPECT_NE(remote_at(home("a"), account::Format::Json).find("\"\\u001b[2J\xc2\x9b\""), std::string::npos);
    EXPECT_EQ(load("a").accounts.at(0).alias, "\x1b[2J\xc2\x9b");
}

TEST(SyncClientParts, NothingFollowsARedirectToAnotherOrigin)
{
    // This server would hand out a token if the client followed the 307 to it.
    test::CannedServer elsewhere(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
        "Connection: close\r\n\r\n{\"token\":\"t\"}");
    test::CannedServer redirecting(
        fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                    "http://127.0.0.1:{}/v1/login\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    elsewhere.port()));
    test::TempDir dir;
    std::string base = fmt::format("http://127.0.0.1:{}", redirecting.port());
    // The redirect is not followed: the 307 itself is reported, with its empty body.
    EXPECT_EQ(thrown_error([&] { login_at(dir.path(), base, "alice", "secret-pw"); }).message(),
              "sync login 失败: status=307 Temporary Redirect, body=");
    Store store;
    store.sync.server_url = base;
    store.sync.token = "secret-token";
    store.save(dir.path());
    EXPECT_EQ(thrown_error([&] { push_at(dir.path(), false); }).message(),
              "sync push 失败: status=307 Temporary Redirect, body=");
    EXPECT_EQ(thrown_error([&] { pull_at(dir.path(), false); }).message(),
              "sync pull 失败: status=307 Temporary Redirect, body=");
    // The password and the token went to the server that was named, and nowhere else.
    ASSERT_EQ(redirecting.requests().size(), 3u);
    EXPECT_NE(redirecting.requests()[0].find("secret-pw"), std::string::npos);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(SyncClientParts, AMissingCaFileIsNamed)
{
    test::TempDir dir;
    fs::path ca = dir.path() / "nowhere.pem";
    // The CA file is checked before any connection, so the port-1 URL is never contacted.
    EXPECT_EQ(thrown_error([&] { login_at(dir.path(), "https://127.0.0.1:1", "alice", "pw", ca); }).message(),
              "CA 文件不存在: " + ca.string());
    EXPECT_FALSE(fs::exists(dir.path() / "ovik.toml"));
}

TEST_F(SyncClient, PushThenPullAcrossTwoMachines)
{
    seed("a", {sync_account("oauth_1", "one@x.com"), sync_account("oauth_2", "two@x.com")});
    seed("b", {sync_account("oauth_7", "b7@x.com"), sync_account("oauth_8", "b8@x.com"),
               sync_account("oauth_9", "b9@x.com")});
    logged_in("a");
    logged_in("b");

    // A fresh store sends expected_revision 0: fine for a new user document.
    EXPECT_EQ(push_at(home("a"), false), "sync push 完成: accounts=2, revision=1, mode=normal\n");
    EXPECT_EQ(load("a").sync.last_remote_revision, 1u);
    EXPECT_TRUE(load("a").sync.last_push_at.has_value());
    EXPECT_EQ(push_at(home("a"), false), "sync push 完成: accounts=2, revision=2, mode=normal\n");

    // The other machine has never synced: its push is stale and changes nothing locally.
    std::string b_before = store_text("b");
    // b last synced revision 0 while the server is at 2, so the push is refused and b's file stays
    // byte for byte.
    EXPECT_EQ(thrown_error([&] { push_at(home("b"), false); }).message(),
              "sync push 被拒绝: 服务器上的账号库已是 revision 2，本机上次同步的是 revision 0。请先运行 `ovik sync pull` "
              "合并，再 push。");
    EXPECT_EQ(store_text("b"), b_before);

    // Merge keeps b's three accounts and adds a's two, giving 3 -> 5; the lower-cased emails b7,
    // b8, b9, one, two are already in order.
    EXPECT_EQ(pull_at(home("b"), false), "sync pull 完成: accounts=3 -> 5, revision=2, mode=merge\n");
    Store b = load("b");
    EXPECT_EQ(ids(b.accounts), (std::vector<std::string>{"oauth_7", "oauth_8", "oauth_9", "oauth_1", "oauth_2"}));
    EXPECT_EQ(b.sync.last_remote_revision, 2u);
    EXPECT_TRUE(b.sync.last_pull_at.has_value());
    // The pulled record carries the tokens it was pushed with, so secrets travel with the
    // accounts.
    EXPECT_EQ(b.accounts[3].tokens->access_token, "access-oauth_1");
    // After the pull, b's revision 2 matches the server's, so the push goes through and makes 3.
    EXPECT_EQ(push_at(home("b"), false), "sync push 完成: accounts=5, revision=3, mode=normal\n");

    // Force replaces the list with the remote one, in remote order.
    seed("a", {sync_account("oauth_x", "x@x.com")});
    // A force push replaces the server's list with a's single account; a force pull on b then
    // replaces all five local accounts with it.
    EXPECT_EQ(push_at(home("a"), true), "sync push 完成: accounts=1, revision=4, mode=force\n");
    EXPECT_EQ(pull_at(home("b"), true), "sync pull 完成: accounts=5 -> 1, revision=4, mode=force\n");
    EXPECT_EQ(ids(load("b").accounts), (std::vector<std::string>{"oauth_x"}));
}

// The client asks for compressed replies and decodes them; given what it
// asks for, the server sends the state compressed.
TEST_F(SyncClient, PullTakesTheStateCompressed)
{
    seed("a", {sync_account("oauth_1", "one@x.com"), sync_account("oauth_2", "two@x.com")});
    logged_in("a");
    ASSERT_EQ(push_at(home("a"), false), "sync push 完成: accounts=2, revision=1, mode=normal\n");
    std::string auth = "Authorization: Bearer " + *load("a").sync.token + "\r\n";
    // A raw GET without Accept-Encoding returns the plain state, used below as the reference body.
    auto identity = test::raw_request(server_->port(), test::http_request("GET", "/v1/state", auth));
    ASSERT_EQ(identity.status, 200);

    auto served = served_zstd("c", test::zstd_compress(identity.body));
    test::CannedServer& canned = *served;
    EXPECT_EQ(pull_at(home("c"), false), "sync pull 完成: accounts=0 -> 2, revision=1, mode=merge\n");
    EXPECT_EQ(ids(load("c").accounts), (std::vector<std::string>{"oauth_1", "oauth_2"}));

    ASSERT_EQ(canned.requests().size(), 1u);
    std::string request = canned.requests()[0];
    size_t at = request.find("Accept-Encoding:");
    ASSERT_NE(at, std::string::npos) << request;
    // Copies the client's Accept-Encoding line with its CRLF and sends it to the real server,
    // which must answer with zstd that decodes to the same body.
    std::string accept = request.substr(at, request.find("\r\n", at) + 2 - at);
    auto r = test::raw_request(server_->port(), test::http_request("GET", "/v1/state", auth + accept));
    EXPECT_EQ(test::reply_header(r, "Content-Encoding"), "zstd") << accept;
    EXPECT_EQ(test::zstd_decompress(r.body), identity.body);
}

// A document past the largest the server keeps (a zstd bomb of a few KB
// here) is refused at that size, read no further, and nothing is saved.
TEST_F(SyncClient, AnOversizedDocumentIsRefusedAndNothingSaved)
{
    // 65 MiB of spaces (68157440 bytes) compresses to a few KB but expands past the 67108864-byte
    // (64 MiB) limit.
    auto canned = served_zstd("c", test::zstd_compress("[" + std::string(size_t{65} << 20, ' ') + "]"));
    std::string before = test::read_text(home("c") / "ovik.toml");
    Error e = thrown_error([&] { pull_at(home("c"), false); });
    EXPECT_EQ(e.message(), "读取 sync pull 响应失败");
    EXPECT_NE(e.report().find("响应过大: 超过 67108864 字节"), std::string::npos) << e.report();
    // The store written by served_zstd is left unchanged.
    EXPECT_EQ(test::read_text(home("c") / "ovik.toml"), before);
}

// The current account and the homes are local only: even a force pull, which replaces the
// accounts, keeps both as they were.
TEST_F(SyncClient, PullKeepsHomesAndCurrentAccount)
{
    seed("a", {sync_account("oauth_1", "one@x.com")});
    Store before = load("a");
    before.meta.current_account_id = "oauth_1";
    before.homes.push_back({"work", "/tmp/work", "oauth_1"});
    before.save(home("a"));
    logged_in("a");
    push_at(home("a"), false);
    pull_at(home("a"), true);
    Store after = load("a");
    EXPECT_EQ(after.meta, before.meta);
    EXPECT_EQ(after.homes, before.homes);
    EXPECT_EQ(after.accounts.size(), 1u);
}

TEST_F(SyncClient, StatusNeverShowsTheToken)
{
    // Before any login, every field shows "-".
    EXPECT_EQ(status_at(home("a")),
              "server: -\nuser: -\ntoken: -\nlast_pull_at: -\nlast_push_at: -\nlast_remote_revision: -\n");
    logged_in("a");
    push_at(home("a"), false);
    Store s = load("a");
    // Times in the local zone, as the tables show them.
    s.sync.last_push_at = 1700000000;
    s.save(home("a"));
    // The POSIX zone "CST-8" is eight hours ahead of UTC, so the expected text is the stored UTC
    // time shifted by +8 h.
    test::ScopedEnv zone("TZ", "CST-8");
    std::string out = status_at(home("a"));
    EXPECT_EQ(out, fmt::format("server: {}\nuser: alice\ntoken: <stored>\nlast_pull_at: -\nlast_push_at: "
                               "2023-11-15 06:13:20\nlast_remote_revision: 1\n",
                               base()));
    // The output shows "<stored>" and never the token itself.
    EXPECT_EQ(out.find(*s.sync.token), std::string::npos);
}

TEST_F(SyncClient, RemoteTableAndJson)
{
    logged_in("a");
    // An empty remote reports revision 0 and the empty-library line instead of a table.
    EXPECT_EQ(remote_at(home("a"), account::Format::Text),
              "remote: " + base() + " (alice) revision=0\n远端账号库为空。\n");

    Account oauth = sync_account("oauth_0123456789abcdef01", "someone.with.a.long.name@example.com");
    oauth.alias = "工作";
    oauth.plan_type = "team";
    oauth.model = "gpt-5";
    oauth.quota = Quota{80, std::nullopt, 35, std::nullopt, 9};
    Account key = sync_account("apikey_1", "key@x.com");
    key.auth_mode = AuthMode::ApiKey;
    key.tokens.reset();
    key.api_provider_name = "custom-provider-name";
    seed("a", {oauth, key});
    push_at(home("a"), false);

    std::string expected = "remote: " + base() + " (alice) revision=1\n";
    // Long cells are cut with "...": the ID to 22 characters, the email to 34 and the provider to
    // 12 ("custom-pr..."). Padding counts code points, so "工作" gets 14 spaces plus the separator.
    expected +=
        "ID                     Alias            Email                              Mode       "
        "Model              Provider     Quota\n";
    expected +=
        "oauth_0123456789abc... 工作               someone.with.a.long.name@exampl... oauth      "
        "gpt-5              team         5h=80%, weekly=35%\n";
    // For this api-key account the Email column shows the API base URL, and the Quota column shows
    // "-".
    expected +=
        "apikey_1               -                https://api.openai.com/v1          api_key    "
        "-                  custom-pr... -\n";
    EXPECT_EQ(remote_at(home("a"), account::Format::Text), expected);

    std::string text = remote_at(home("a"), account::Format::Json);
    ASSERT_TRUE(text.ends_with("}\n"));
    auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed["revision"], 1);
    // The api-key account has no tokens. The OAuth account keeps its tokens object in plain JSON
    // but with access_token null, while JsonWithSecrets shows the real value.
    EXPECT_EQ(parsed["accounts"][1]["tokens"], nullptr);
    EXPECT_EQ(parsed["accounts"][0]["tokens"]["access_token"], nullptr);
    EXPECT_EQ(text.find("access-oauth_0123456789abcdef01"), std::string::npos);
    // The JSON is indented by two spaces and ends with a newline.
    EXPECT_NE(text.find("\n  \"revision\": 1,\n"), std::string::npos);
    auto full = nlohmann::ordered_json::parse(remote_at(home("a"), account::Format::JsonWithSecrets));
    EXPECT_EQ(full["accounts"][0]["tokens"]["access_token"], "access-oauth_0123456789abcdef01");
}

TEST_F(SyncClient, APulledNewerTokenSetReachesTheHomeHoldingTheAccount)
{
    // Each access token is a JWT with a subject and an expiry. The two sets share the id token but
    // differ in access and refresh token, and new_set is later (200 vs 100).
    auto access = [](const std::string& name, int64_t exp) { return test::make_jwt({{"sub", name}, {"exp", exp}}); };
    Account old_set = account::oauth_account(
        Tokens{test::make_jwt({{"email", "a@x.com"}}), access("old", 4102444800), "refresh-old"}, std::nullopt);
    old_set.updated_at = 100;
    Account new_set = old_set;
    new_set.tokens = Tokens{old_set.tokens->id_token, access("new", 4102444860), "refresh-new"};
    new_set.updated_at = 200;
    seed("a", {new_set});
    seed("b", {old_set});
    // b's Codex home holds the old set in auth.json, which the pull must overwrite.
    account::write_account_into_home(home("b"), old_set);
    logged_in("a");
    logged_in("b");
    push_at(home("a"), false);

    testing::internal::CaptureStderr();
    // The newer remote record wins the merge, its tokens are written into the home that holds the
    // account, and a note goes to stderr.
    pull_at(home("b"), false);
    std::string err = testing::internal::GetCapturedStderr();
    auto tokens = nlohmann::json::parse(test::read_text(home("b") / "auth.json"))["tokens"];
    EXPECT_EQ(tokens["refresh_token"], "refresh-new");
    EXPECT_NE(err.find("提示: 已将账号 " + old_set.id + " 的最新 token 写入 "), std::string::npos) << err;
}

// The commands send every request through the client maker they are handed.
TEST_F(SyncClient, CommandsUseTheClientTheyAreHanded)
{
    // Static, so the captureless lambda can reach the counter and still convert to ClientMaker.
    static int made = 0;
    http::ClientMaker counting = [] {
        ++made;
        return http::Client();
    };
    const platform::Context ctx{home("a")};
    std::string out = test::output_of([&] {
        login(ctx, counting, base(), "alice", "pw");
        push(ctx, counting, false);
        pull(ctx, counting, false);
        remote(ctx, counting, account::Format::Text);
    });
    // One client is made per command: four commands, four clients.
    EXPECT_EQ(made, 4);
    EXPECT_NE(out.find("sync pull 完成"), std::string::npos) << out;
}
