// The server as clients meet it: a real listener on a free loopback port in
// this process, driven by the libcurl client and by hand-made requests.
#include "sync/server.hpp"
#include "sync/server_store.hpp"
#include "sync/pg_backend.hpp"

#include "platform/postgres.hpp"
#include "platform/socket.hpp"
#include "provider/http_client.hpp"
#include "support/e2e.hpp"
#include "support/postgres.hpp"
#include "support/wait.hpp"
#include "sync/fixtures.hpp"
#include "sync/lock_probe.hpp"
#include "sync/raw_http.hpp"
#include "util/error.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::sync;
using json = nlohmann::json;
using ovik::test::http_request;
using ovik::test::raw_request;

namespace {

// The storage a test runs on; Postgres also makes SetUp create a throwaway database.
enum class Backend { Files, Postgres };

// A server on the backend backend() names; the tests of both backends share it.
class SyncServerBase : public ::testing::Test {
protected:
    virtual Backend backend() const = 0;

    // The database is made first, so storage_ names it before the server opens that storage.
    void SetUp() override
    {
        if (backend() == Backend::Postgres) {
            database_ = std::make_unique<test::TestDatabase>();
            storage_.database = database_->url();
        }
        storage_.data_dir = data();
        server_ = start_server();
    }

    // Port 0 gives each server a free port; every log line is appended under log_mutex_, which
    // log() also takes.
    std::unique_ptr<RunningServer> start_server()
    {
        return std::make_unique<RunningServer>("127.0.0.1:0", storage_, [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_ += line;
        });
    }

    const ServerStorage& storage() const { return storage_; }
    // What the backend holds now, read apart from the server.
    ServerSnapshot stored() const { return open_backend(storage_)->snapshot(); }
    // at() throws when the backend holds no state for that user.
    AccountSyncState stored_state(const std::string& user) const { return stored().states.at(user); }
    // Keeps only this user's backups, in the order the snapshot lists them.
    std::vector<StateBackup> stored_backups(const std::string& user) const
    {
        std::vector<StateBackup> mine;
        for (const StateBackup& b : stored().backups)
            if (b.username == user) mine.push_back(b);
        return mine;
    }

    fs::path data() const { return dir_.path() / "data"; }
    uint16_t port() const { return server_->port(); }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
    std::string log()
    {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // JSON requests go through the shared libcurl client; the headers default to none.
    http::Response post(const std::string& path, const json& body, const http::Headers& headers = {})
    {
        return http::client().send_json("POST", url(path), body.dump(), headers);
    }
    http::Response put_state(const std::string& token, const json& body)
    {
        return http::client().send_json("PUT", url("/v1/state"), body.dump(), bearer(token));
    }
    http::Response get_state(const std::string& token) { return http::client().get(url("/v1/state"), bearer(token)); }
    static http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    // Expects status 200, then reads the token member; at() throws when the reply lacks it.
    std::string login(const std::string& user, const std::string& password)
    {
        auto r = post("/v1/login", {{"username", user}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).at("token").get<std::string>();
    }
    // A login by a hand-made request: its reply whatever the status, with the head.
    test::RawReply raw_login(const std::string& user, const std::string& password)
    {
        std::string body = json{{"username", user}, {"password", password}}.dump();
        return raw_request(port(), http_request("POST", "/v1/login", "Content-Type: application/json\r\n", body));
    }
    // Adding the same name again resets the password, so each call leaves the user with
    // "secret-pw"; returns a fresh session token.
    std::string user_token(const std::string& user = "alice")
    {
        add_user(user, "secret-pw", storage());
        return login(user, "secret-pw");
    }
    // With no expected revision the member is left out, which the server reports as "none"; the
    // state carries revision 0 and updated_at 0, and the server then sets its own.
    static json put_body(std::optional<uint64_t> expected, bool force, const std::vector<Account>& accounts = {})
    {
        // The text round trip turns what sync_state_to_json returns into an nlohmann json value.
        json body = {{"force", force}, {"state", json::parse(sync_state_to_json({0, 0, accounts}).dump())}};
        if (expected) body["expected_revision"] = *expected;
        return body;
    }

    // Declared first, so destroyed last, after the database and the server that use its folder.
    test::TempDir dir_;
    std::unique_ptr<test::TestDatabase> database_;
    ServerStorage storage_;
    std::mutex log_mutex_;
    std::string log_;
    // Declared last, so destroyed first: the server stops before the log and the mutex its
    // callback writes to go away.
    std::unique_ptr<RunningServer> server_;
};

// Runs each TEST_P once for each backend listed just below.
class SyncServer : public SyncServerBase, public ::testing::WithParamInterface<Backend> {
protected:
    Backend backend() const override { return GetParam(); }
};

// The name lambda gives the two instances readable names in test output.
INSTANTIATE_TEST_SUITE_P(Backends, SyncServer, ::testing::Values(Backend::Files, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Files ? "Files" : "Postgres"; });

// What only the data directory's files show.
class SyncServerFiles : public SyncServerBase {
protected:
    Backend backend() const override { return Backend::Files; }
};

// What only a database shared by several processes shows.
class SyncServerDatabase : public SyncServerBase {
protected:
    Backend backend() const override { return Backend::Postgres; }
};

}  // namespace

TEST_P(SyncServer, HealthAnswersOk)
{
    auto r = http::client().get(url("/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    // The health check writes exactly one log line, and nothing before it wrote any.
    EXPECT_EQ(log(), "health check\n");
}

TEST_P(SyncServer, LoginIssuesTokensAndKeepsOnlyTheirHashes)
{
    add_user("alice", "pw1", storage());
    // Spaces around the name are trimmed: this login and the next reach the same user.
    std::string first = login("  alice ", "pw1");
    std::string second = login("alice", "pw1");
    EXPECT_EQ(first.size(), 43u);
    EXPECT_NE(first, second);

    ServerConfig store = stored().config;
    ASSERT_EQ(store.sessions.size(), 2u);
    // Sessions are kept in login order and hold only hash_token of each token; the TOML text never
    // contains the token itself.
    EXPECT_EQ(store.sessions[0].token_hash, hash_token(first));
    EXPECT_EQ(store.sessions[1].token_hash, hash_token(second));
    std::string text = server_config_to_toml(store);
    EXPECT_EQ(text.find(first), std::string::npos);
    // Both tokens stay valid.
    EXPECT_EQ(get_state(first).status, 200);
    EXPECT_EQ(get_state(second).status, 200);
    EXPECT_NE(log().find("sync login ok: username=alice\n"), std::string::npos);
}

TEST_P(SyncServer, LoginRefusals)
{
    add_user("alice", "pw1", storage());
    struct Case {
        const char* user;
        const char* password;
        long status;
        const char* body;
        const char* log;
    };
    // Names are case sensitive, so Alice is unknown; names with other characters, or left empty
    // after trimming, get 400 and log nothing.
    const Case cases[] = {
        {"Alice", "pw1", 401, "用户名或密码错误", "sync login failed: username=Alice, reason=user_not_found\n"},
        {"alice", "pw2", 401, "用户名或密码错误", "sync login failed: username=alice, reason=password_mismatch\n"},
        {"a b", "pw1", 400, "用户名只能包含字母、数字、- 和 _", ""},
        {"../alice", "pw1", 400, "用户名只能包含字母、数字、- 和 _", ""},
        {" ", "pw1", 400, "用户名不能为空", ""},
    };
    for (const Case& c : cases) {
        std::string before = log();
        auto r = post("/v1/login", {{"username", c.user}, {"password", c.password}});
        EXPECT_EQ(r.status, c.status) << c.user;
        EXPECT_EQ(r.body, c.body) << c.user;
        // Only the lines this request added are compared, so each case sees its own log.
        EXPECT_EQ(log().substr(before.size()), c.log) << c.user;
    }
    // No refusal created a session.
    EXPECT_TRUE(stored().config.sessions.empty());
}

TEST_P(SyncServer, OldPasswordHashesLogInAndBecomeArgon2id)
{
    // Written straight to the backend in the old form: a salt, hash_secret of it, and an empty
    // method.
    const ServerUser old_form{"alice", "old-salt", hash_secret("old-salt", "pw1"), 1, ""};
    open_backend(storage())->put_user(old_form);
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "pw2"}}).status, 401);
    // Rehashing follows only a successful check, so a wrong password leaves the old form as it
    // was.
    EXPECT_EQ(stored().config.users, std::vector<ServerUser>{old_form}) << "a failed login changed the user";

    std::string token = login("alice", "pw1");
    ServerUser upgraded = stored().config.users.at(0);
    EXPECT_EQ(upgraded.password_method, "argon2id");
    EXPECT_TRUE(upgraded.password_hash.starts_with("$argon2id$v=19$")) << upgraded.password_hash;
    EXPECT_EQ(upgraded.salt, "");
    // The upgrade keeps created_at.
    EXPECT_EQ(upgraded.created_at, 1);
    EXPECT_NE(log().find("sync password rehashed: username=alice, method=argon2id\n"), std::string::npos);
    EXPECT_EQ(get_state(token).status, 200);

    // The new hash takes the same password, once: it is not made again.
    login("alice", "pw1");
    // The second login finds today's hash, so the stored user is left unchanged.
    EXPECT_EQ(stored().config.users.at(0), upgraded);
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "pw2"}}).status, 401);
    // Two successful logins made two sessions; the failed ones made none.
    EXPECT_EQ(stored().config.sessions.size(), 2u);
}

TEST_F(SyncServerFiles, ABurstOfLoginsIsBoundedWhileHealthKeepsAnswering)
{
    add_user("alice", "pw", storage());
    auto attempt = [&] { return raw_login("alice", "pw"); };
    // Six more logins than kVerifyThreads plus kMaxWaitingLogins; the wait below expects at least
    // those six answered while the lock blocks the rest.
    constexpr size_t kBurst = kVerifyThreads + kMaxWaitingLogins + 6;
    std::vector<std::future<test::RawReply>> logins;
    {
        // Checked passwords wait here, as behind `server user add` in another process: nothing
        // the pool accepted can finish, so whatever answers now was refused as too many.
        platform::ExclusiveFileLock lock = lock_server_store(data());
        // launch::async gives each attempt its own thread, so all of them are in flight together.
        for (size_t i = 0; i < kBurst; ++i) logins.push_back(std::async(std::launch::async, attempt));
        auto answered = [&] {
            return std::count_if(logins.begin(), logins.end(), [](auto& f) {
                return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
        };
        ASSERT_TRUE(test::wait_until([&] { return answered() >= 6; })) << answered();
        for (auto& f : logins) {
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            test::RawReply r = f.get();
            EXPECT_EQ(r.status, 503) << r.body;
            EXPECT_EQ(r.body, "登录请求过多，请稍后再试");
            EXPECT_EQ(test::reply_header(r, "Retry-After"), "1");
            // get() consumed the future, so a deferred one that holds the same reply takes its
            // place, letting the loop after the lock call get() on every element.
            f = std::async(std::launch::deferred, [r] { return r; });
        }
        // Waiting logins hold no event loop: health checks answer meanwhile.
        for (int i = 0; i < 8; ++i) {
            // Each health check runs on its own thread, and must finish while the lock is still
            // held.
            auto health = std::async(std::launch::async, [&] { return http::client().get(url("/health")); });
            ASSERT_TRUE(test::wait_until([&] {
                return health.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            })) << "a health check waited for the logins";
            EXPECT_EQ(health.get().status, 200);
        }
    }
    // The lock is released, so the logins that waited now finish.
    size_t ok = 0;
    for (auto& f : logins) {
        test::RawReply r = f.get();
        EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.body;
        ok += r.status == 200;
    }
    // At least as many logins succeed as could wait in the queue.
    EXPECT_GE(ok, kMaxWaitingLogins);
    // Sessions are capped per user, so the file holds the smaller of the successes and
    // kMaxSessionsPerUser.
    EXPECT_EQ(load_server_store(data()).sessions.size(), std::min(ok, kMaxSessionsPerUser));
    EXPECT_NE(log().find("sync login refused: username=alice, reason=busy\n"), std::string::npos);
}

TEST_P(SyncServer, AuthorizationHeaderRules)
{
    std::string token = user_token();
    struct Case {
        std::string header;  // empty: no Authorization header
        int status;
        const char* body;
    };
    // A control byte or a non-ASCII byte after the token counts as no header at all; the scheme
    // word is case sensitive while the header name is not, and extra spaces around the token are
    // accepted.
    const Case cases[] = {
        {"", 401, "缺少 Authorization header"},
        {"Authorization: Bearer " + token + "\x01\r\n", 401, "缺少 Authorization header"},
        {"Authorization: Bearer " + token + "\xc3\xa9\r\n", 401, "缺少 Authorization header"},
        {"Authorization: bearer " + token + "\r\n", 401, "Authorization 格式无效"},
        {"Authorization: Basic abc\r\n", 401, "Authorization 格式无效"},
        {"Authorization: Bearer nope\r\n", 401, "Token 无效"},
        {"authorization: Bearer  " + token + " \r\n", 200, nullptr},
    };
    for (const Case& c : cases) {
        // Sent by hand, because these bytes must reach the server as written.
        auto r = raw_request(port(), http_request("GET", "/v1/state", c.header));
        EXPECT_EQ(r.status, c.status) << c.header;
        if (c.body) EXPECT_EQ(r.body, c.body) << c.header;
    }
    std::string text = log();
    EXPECT_NE(text.find("auth failed: reason=missing_authorization_header\n"), std::string::npos);
    EXPECT_NE(text.find("auth failed: reason=invalid_authorization_format\n"), std::string::npos);
    EXPECT_NE(text.find("auth failed: reason=invalid_token\n"), std::string::npos);
}

// A NUL anywhere in the value makes it unusable, wherever it stands and
// whatever surrounds it; the request around it is otherwise well formed.
TEST_P(SyncServer, NulInAuthorizationIsRefusedWherever)
{
    std::string token = user_token();
    const std::string nul(1, '\0');
    auto crlf = [](const std::string& headers) { return http_request("GET", "/v1/state", headers); };
    // The same request with bare LF line ends throughout.
    auto lf = [](const std::string& headers) { return "GET /v1/state HTTP/1.1\nHost: 127.0.0.1\n" + headers + "\n"; };
    // The token split at its twentieth character, so a NUL can be put in its middle.
    const std::string half = token.substr(0, 20), rest = token.substr(20);
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"after the token, last", crlf("Authorization: Bearer " + token + nul + "junk\r\n"), 401},
        {"after the token, not last", crlf("Authorization: Bearer " + token + nul + "junk\r\nX-Other: 1\r\n"), 401},
        {"before the token", crlf("Authorization: Bearer" + nul + token + "\r\n"), 401},
        {"between scheme and token", crlf("Authorization: Bearer " + nul + token + "\r\n"), 401},
        {"inside the token", crlf("Authorization: Bearer " + half + nul + rest + "\r\n"), 401},
        {"first byte of the value", crlf("Authorization: " + nul + "Bearer " + token + "\r\n"), 401},
        {"then the line end, last", crlf("Authorization: Bearer " + token + nul + "\r\n"), 401},
        {"then the line end, not last", crlf("Authorization: Bearer " + token + nul + "\r\nX-Other: 1\r\n"), 401},
        {"after the token, bare LF", lf("Authorization: Bearer " + token + nul + "junk\nX-Other: 1\n"), 401},
        {"valid", crlf("Authorization: Bearer " + token + "\r\n"), 200},
        {"valid, not last", crlf("Authorization: Bearer " + token + "\r\nX-Other: 1\r\n"), 200},
        {"valid, bare LF, last", lf("Authorization: Bearer " + token + "\n"), 200},
        {"valid, bare LF, not last", lf("Authorization: Bearer " + token + "\nX-Other: 1\n"), 200},
    };
    for (const Case& c : cases) {
        auto r = raw_request(port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Every NUL case reads as a missing header; a valid request reads the fresh user's state
        // at revision 0.
        if (c.status == 401) EXPECT_EQ(r.body, "缺少 Authorization header") << c.name;
        else EXPECT_EQ(sync_state_from_json(json::parse(r.body)).revision, 0u) << c.name;
    }
}

// The state goes out compressed with zstd to a client that takes it, and as
// it is to any other; each version has its own compressed copy.
TEST_P(SyncServer, StateIsSentCompressedToClientsThatTakeIt)
{
    std::string token = user_token();
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    std::vector<Account> accounts;
    // Twenty near-identical accounts make a body that zstd shrinks to less than half, as the check
    // below needs.
    for (int i = 0; i < 20; ++i) accounts.push_back(test::sync_account(fmt::format("oauth_{}", i), "a@x.com"));
    // A new user is at revision 0, so expecting 0 is accepted.
    ASSERT_EQ(put_state(token, put_body(0, false, accounts)).status, 200);

    // The body as the client reads it: decoded when it came compressed.
    auto pull = [&](const std::string& method, const std::string& accept) {
        auto r = raw_request(port(), http_request(method, "/v1/state", auth + accept));
        EXPECT_EQ(r.status, 200) << accept;
        // Every reply names Accept-Encoding in Vary, compressed or not.
        EXPECT_EQ(test::reply_header(r, "Vary"), "Accept-Encoding") << accept;
        EXPECT_EQ(test::reply_header(r, "Content-Type"), "application/json") << accept;
        return r;
    };
    auto identity = pull("GET", "");
    EXPECT_EQ(test::reply_header(identity, "Content-Encoding"), std::nullopt);
    EXPECT_EQ(sync_state_from_json(json::parse(identity.body)).accounts, accounts);

    struct Case {
        std::string accept;
        bool zstd;
    };
    // zstd is chosen when it is listed, when any of several Accept-Encoding headers lists it, or
    // through *; q=0 refuses it even next to *, and a NUL in the value gives the plain body.
    const Case cases[] = {
        {"Accept-Encoding: deflate, gzip, br, zstd\r\n", true},
        {"Accept-Encoding: gzip\r\naccept-encoding: zstd;q=0.5\r\n", true},
        {"Accept-Encoding: *\r\n", true},
        {"Accept-Encoding: gzip, br\r\n", false},
        {"Accept-Encoding: zstd;q=0\r\n", false},
        {"Accept-Encoding: zstd;q=0, *\r\n", false},
        {"Accept-Encoding: zstd" + std::string(1, '\0') + "x\r\n", false},
    };
    for (const Case& c : cases) {
        auto r = pull("GET", c.accept);
        if (c.zstd) {
            EXPECT_EQ(test::reply_header(r, "Content-Encoding"), "zstd") << c.accept;
            // Compression must shrink the body to under half of the plain one.
            EXPECT_LT(r.body.size(), identity.body.size() / 2) << c.accept;
            EXPECT_EQ(test::zstd_decompress(r.body), identity.body) << c.accept;
        } else {
            EXPECT_EQ(test::reply_header(r, "Content-Encoding"), std::nullopt) << c.accept;
            EXPECT_EQ(r.body, identity.body) << c.accept;
        }
    }
    // HEAD names what GET would send.
    const std::string zstd = "Accept-Encoding: zstd\r\n";
    auto compressed = pull("GET", zstd);
    // raw_request reads no body for HEAD, so only its headers are compared with the GET replies.
    auto head = pull("HEAD", zstd);
    EXPECT_EQ(test::reply_header(head, "Content-Encoding"), "zstd");
    EXPECT_EQ(test::reply_header(head, "Content-Length"), std::to_string(compressed.body.size()));
    EXPECT_EQ(test::reply_header(pull("HEAD", ""), "Content-Length"), std::to_string(identity.body.size()));

    // A push is pulled back at once in both forms.
    accounts.resize(3);
    // The first push left revision 1, so expecting 1 is accepted.
    ASSERT_EQ(put_state(token, put_body(1, false, accounts)).status, 200);
    auto plain = pull("GET", "");
    EXPECT_EQ(sync_state_from_json(json::parse(plain.body)).accounts, accounts);
    EXPECT_EQ(test::zstd_decompress(pull("GET", zstd).body), plain.body);
    // The refusals stay as they were.
    auto refused = raw_request(port(), http_request("GET", "/v1/state", zstd));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "缺少 Authorization header");
    EXPECT_EQ(test::reply_header(refused, "Content-Encoding"), std::nullopt);
}

TEST_P(SyncServer, StateStartsEmptyAndRevisionsGuardPushes)
{
    std::string token = user_token();
    auto empty = get_state(token);
    ASSERT_EQ(empty.status, 200);
    // A user who never pushed gets revision 0, no accounts and null removals.
    EXPECT_EQ(json::parse(empty.body), json::parse(R"({"revision":0,"updated_at":0,"accounts":[],"removals":null})"));

    std::vector<Account> accounts{test::sync_account("oauth_a", "a@x.com"), test::sync_account("oauth_b", "b@x.com")};
    auto first = put_state(token, put_body(0, false, accounts));
    ASSERT_EQ(first.status, 200) << first.body;
    AccountSyncState stored = sync_state_from_json(json::parse(first.body));
    EXPECT_EQ(stored.revision, 1u);
    EXPECT_GT(stored.updated_at, 0);
    EXPECT_EQ(stored.accounts, accounts);
    EXPECT_EQ(stored_state("alice"), stored);

    struct Case {
        json body;
        long status;
        std::string reply;
    };
    json null_expected = put_body(std::nullopt, false);
    null_expected["expected_revision"] = nullptr;
    // Traced from revision 1: expecting 0 or none fails; expecting 1 passes and gives 2; expecting
    // 1 again fails with current 2; a forced push with no expected revision gives 3, and one
    // expecting 99 gives 4.
    const Case cases[] = {
        {put_body(0, false), 409, "revision mismatch: expected=0, current=1"},
        {put_body(std::nullopt, false), 409, "revision mismatch: expected=none, current=1"},
        {null_expected, 409, "revision mismatch: expected=none, current=1"},
        {put_body(1, false), 200, ""},
        {put_body(1, false), 409, "revision mismatch: expected=1, current=2"},
        {put_body(std::nullopt, true), 200, ""},
        {put_body(99, true), 200, ""},
    };
    for (const Case& c : cases) {
        auto r = put_state(token, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (c.status != 200) EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(stored_state("alice").revision, 4u);
    std::string text = log();
    EXPECT_NE(text.find("sync push rejected: username=alice, expected=0, current=1\n"), std::string::npos);
    EXPECT_NE(text.find("sync push: username=alice, old_revision=0, new_revision=1, accounts=2, force=false\n"),
              std::string::npos);
    EXPECT_NE(text.find("sync push: username=alice, old_revision=3, new_revision=4, accounts=0, force=true\n"),
              std::string::npos);
    // Written by the empty pull at the start of the test.
    EXPECT_NE(text.find("sync pull: username=alice, revision=0, accounts=0\n"), std::string::npos);
}

TEST_F(SyncServerFiles, EveryRequestReadsTheFilesAfresh)
{
    std::string token = user_token();
    // Written to the file by hand: revision 41, updated_at 5 and one account.
    save_user_state(data(), "alice", {41, 5, {test::sync_account("oauth_z", "z@x.com")}});
    auto r = get_state(token);
    EXPECT_EQ(sync_state_from_json(json::parse(r.body)).revision, 41u);
    // The push names 41 and is accepted, so the revision is now 42.
    EXPECT_EQ(put_state(token, put_body(41, false)).status, 200);

    // A pushed state is what the next pull returns.
    std::vector<Account> pushed{test::sync_account("oauth_p", "p@x.com")};
    ASSERT_EQ(put_state(token, put_body(42, false, pushed)).status, 200);
    EXPECT_EQ(sync_state_from_json(json::parse(get_state(token).body)).accounts, pushed);

    // A password reset and a new user by `server user add` apply to the next login.
    add_user("alice", "changed", data());
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "secret-pw"}}).status, 401);
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "changed"}}).status, 200);
    add_user("bob", "bob-pw", data());
    std::string bob = login("bob", "bob-pw");
    EXPECT_EQ(get_state(bob).status, 200);
    // A session removed from the file by hand ends at once.
    ServerConfig store = load_server_store(data());
    // Clears every session in the file, bob's included.
    store.sessions.clear();
    save_server_store(data(), store);
    EXPECT_EQ(get_state(bob).body, "Token 无效");
}

TEST_P(SyncServer, SessionsAndBackupsAreBounded)
{
    add_user("alice", "pw", storage());
    add_user("bob", "pw", storage());
    std::string bob = login("bob", "pw");
    std::vector<std::string> tokens;
    // kMaxSessionsPerUser plus two logins, so alice's two oldest sessions are dropped.
    for (size_t i = 0; i < kMaxSessionsPerUser + 2; ++i) tokens.push_back(login("alice", "pw"));
    // The two oldest of alice's sessions ended; bob's is untouched.
    EXPECT_EQ(get_state(tokens[0]).body, "Token 无效");
    EXPECT_EQ(get_state(tokens[1]).body, "Token 无效");
    for (size_t i = 2; i < tokens.size(); ++i) EXPECT_EQ(get_state(tokens[i]).status, 200) << i;
    EXPECT_EQ(get_state(bob).status, 200);
    // Alice's cap plus bob's single session.
    EXPECT_EQ(stored().config.sessions.size(), kMaxSessionsPerUser + 1);

    // Revisions 0 through kMaxBackups + 4 are each expected in turn, so every push is accepted and
    // each replaces a stored state.
    for (uint64_t revision = 0; revision < kMaxBackups + 5; ++revision)
        ASSERT_EQ(put_state(tokens.back(), put_body(revision, false)).status, 200);
    std::vector<StateBackup> backups = stored_backups("alice");
    EXPECT_EQ(backups.size(), kMaxBackups);
    // The newest backup is the revision before the current one.
    ASSERT_FALSE(backups.empty());
    EXPECT_NE(backups.back().document.find("revision = " + std::to_string(kMaxBackups + 4)), std::string::npos);
    if (backend() == Backend::Files) {
        // The file backend also backs up server.toml in ovik-backups, under the same cap.
        size_t server_backups = 0;
        for (const auto& e : fs::directory_iterator(data() / "ovik-backups"))
            if (e.path().filename().string().starts_with("server.toml-")) ++server_backups;
        EXPECT_EQ(server_backups, kMaxBackups);
    }
}

TEST_P(SyncServer, RepeatedLoginFailuresAreRefusedForAWhile)
{
    add_user("alice", "pw", storage());
    add_user("bob", "pw", storage());
    auto attempt = [&](const std::string& user, const std::string& password) { return raw_login(user, password); };
    // A success clears the name's count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("alice", "wrong").status, 401);
    EXPECT_EQ(attempt("alice", "pw").status, 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("alice", "wrong").status, 401);
    std::string before = log();
    // The sixth try is refused without looking at the password, the right one included.
    auto refused = attempt("alice", "pw");
    // After five failures, the sixth attempt fails with 429 even with the right password.
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "登录失败次数过多，请稍后再试");
    size_t at = refused.head.find("Retry-After: ");
    ASSERT_NE(at, std::string::npos) << refused.head;
    int seconds = std::stoi(refused.head.substr(at + 13));
    // The wait runs until the oldest of the five failures leaves its window; a few seconds have
    // passed since then, hence more than 590 but at most 600.
    EXPECT_GT(seconds, 590);
    EXPECT_LE(seconds, 600);
    EXPECT_EQ(log().substr(before.size()), "sync login refused: username=alice, reason=too_many_failures\n");
    // The refusal is for alice's name only; bob still logs in.
    EXPECT_EQ(attempt("bob", "pw").status, 200);

    // Twenty failures from one address (9 so far) close it for every name.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(attempt(fmt::format("guess{}", i), "x").status, 401);
    // Bob now gets 429 for the right password: the address count is not reset by successes.
    EXPECT_EQ(attempt("bob", "pw").status, 429);
}

TEST_P(SyncServer, LongUsernamesAreRefusedBeforeLoggingOrStoring)
{
    // kMaxUsernameLength, which the reply text below gives as 64.
    std::string at_limit(kMaxUsernameLength, 'a');
    std::string too_long(kMaxUsernameLength + 1, 'a');
    std::string huge(1 << 20, 'b');
    // A name at the limit is allowed through to the lookup and fails as unknown with 401.
    EXPECT_EQ(post("/v1/login", {{"username", at_limit}, {"password", "x"}}).status, 401);
    for (const std::string& name : {too_long, huge}) {
        auto r = post("/v1/login", {{"username", name}, {"password", "x"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "用户名不能超过 64 个字符");
        // The same limit holds for adding users, on either backend.
        EXPECT_THROW(add_user(name, "pw", storage()), Error);
    }
    // The refused name never reaches the log.
    EXPECT_EQ(log().find(too_long), std::string::npos);
    EXPECT_TRUE(stored().config.users.empty());
    EXPECT_TRUE(stored().states.empty());
    // Nothing was written: no server.toml, and no state files.
    EXPECT_FALSE(fs::exists(data() / "server.toml"));
    EXPECT_TRUE(!fs::exists(data() / "states") || fs::is_empty(data() / "states"));
}

TEST_F(SyncServerFiles, LoginWaitsWhileUserAddRewritesServerToml)
{
    add_user("alice", "pw", data());
    std::future<http::Response> logging_in;
    {
        // What `server user add` in another process does: lock, read, add a user, write.
        platform::ExclusiveFileLock lock = lock_server_store(data());
        logging_in = std::async(std::launch::async, [&] {
            return post("/v1/login", {{"username", "alice"}, {"password", "pw"}});
        });
        // Proof through /proc/locks that the login is blocked on server.toml.lock, not finished
        // early.
        ASSERT_TRUE(test::waits_for_lock(data() / "server.toml.lock", logging_in)) << "login did not wait";
        ServerConfig store = load_server_store(data());
        // A second user with a random salt and an empty hash, written while the login waits.
        store.users.push_back({"bob", random_token(), "", 1});
        save_server_store(data(), store);
    }
    // The login read the file only after the write, so its new session sits beside both users.
    EXPECT_EQ(logging_in.get().status, 200);
    ServerConfig after = load_server_store(data());
    ASSERT_EQ(after.users.size(), 2u);
    EXPECT_EQ(after.users[1].username, "bob");
    EXPECT_EQ(after.sessions.size(), 1u);
}

TEST_P(SyncServer, MalformedRequestsAreRefusedBeforeTheHandler)
{
    std::string token = user_token();
    std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string json_type = "Content-Type: application/json\r\n";
    struct Case {
        std::string request;
        int status;
        std::string body_start;
    };
    // Syntax errors give 400, shape errors 422, a wrong or missing Content-Type 415, unknown paths
    // 404 and wrong methods 405; a nesting of 100 arrays, a negative revision and a byte that is
    // not UTF-8 are each refused.
    const Case cases[] = {
        {http_request("POST", "/v1/login", json_type, "{not json"), 400, "Failed to parse the request body as JSON"},
        {http_request("POST", "/v1/login", json_type, ""), 400, "Failed to parse the request body as JSON"},
        {http_request("POST", "/v1/login", json_type, std::string(100, '[') + std::string(100, ']')), 400,
         "Failed to parse the request body as JSON"},
        {http_request("POST", "/v1/login", json_type, R"({"username":"alice"})"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `password`"},
        {http_request("POST", "/v1/login", json_type, R"({"username":1,"password":"x"})"), 422,
         "Failed to deserialize the JSON body"},
        {http_request("POST", "/v1/login", json_type, "[]"), 422, "Failed to deserialize the JSON body"},
        {http_request("POST", "/v1/login", "", R"({"username":"alice","password":"x"})"), 415,
         "Expected request with `Content-Type: application/json`"},
        {http_request("POST", "/v1/login", "Content-Type: text/plain\r\n", R"({"username":"a","password":"x"})"), 415,
         "Expected request with `Content-Type: application/json`"},
        {http_request("PUT", "/v1/state", auth + json_type, R"({"state":{"accounts":[]}})"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `force`"},
        {http_request("PUT", "/v1/state", auth + json_type, R"({"force":"yes","state":{}})"), 422,
         "Failed to deserialize the JSON body"},
        {http_request("PUT", "/v1/state", auth + json_type, R"({"force":true,"expected_revision":-1,"state":{}})"), 422,
         "Failed to deserialize the JSON body"},
        {http_request("PUT", "/v1/state", auth + json_type, R"({"force":true,"state":{"accounts":[{"id":"x"}]}})"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `email`"},
        {http_request("PUT", "/v1/state", auth + json_type, "{\"force\":true,\"state\":{\"accounts\":\"\xff\"}}"), 400,
         "Failed to parse the request body as JSON"},
        {http_request("GET", "/nowhere", ""), 404, "Not Found"},
        {http_request("GET", "/v1/state/", ""), 404, "Not Found"},
        {http_request("DELETE", "/v1/state", auth), 405, "Method Not Allowed"},
        {http_request("POST", "/health", json_type, "{}"), 405, "Method Not Allowed"},
        {http_request("GET", "/v1/login", ""), 405, "Method Not Allowed"},
    };
    for (const Case& c : cases) {
        auto r = raw_request(port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.request << "\n-> " << r.body;
    }
    // Nothing reached the handlers: the state is untouched and the server still answers.
    EXPECT_EQ(stored_state("alice").revision, 0u);
    EXPECT_EQ(http::client().get(url("/health")).status, 200);
    auto r = raw_request(port(), http_request("DELETE", "/v1/state", ""));
    // DELETE without a token still gets 405 with the allowed methods: the method is checked before
    // authorization.
    EXPECT_NE(r.head.find("Allow: GET, HEAD, PUT"), std::string::npos) << r.head;
}

TEST_P(SyncServer, HugeBodiesAreRefusedWithoutReadingThem)
{
    std::string token = user_token();
    // Only the head is sent: a reply proves the server did not wait for 1 GiB.
    std::string head =
        "PUT /v1/state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: 1073741824\r\n\r\n{\"force\":";
    // The connection is expected to be closed after the refusal, so raw_request waits for the
    // close.
    auto r = raw_request(port(), head, true);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.body.starts_with("Payload Too Large")) << r.body;
    EXPECT_TRUE(r.closed);

    // A chunked body has no length up front; it is cut off at the limit.
    std::string chunk(1 << 20, ' ');
    std::string chunked =
        "POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Eighteen chunks of 0x100000 bytes (1 MiB each), 18 MiB in all, more than the 15 MiB pad that
    // is accepted below.
    for (int i = 0; i < 18; ++i) chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    r = raw_request(port(), chunked, true);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.closed);

    // libcurl announces a large body and waits for "100 Continue": it gets the refusal instead.
    std::string over(kMaxBodyBytes + 1, ' ');
    // One byte over kMaxBodyBytes.
    auto refused = http::client().send_json("PUT", url("/v1/state"), over, bearer(token));
    EXPECT_EQ(refused.status, 413);

    // Just under the limit is read and judged on its content.
    std::string big = R"({"force":true,"state":{"accounts":[]},"pad":")" + std::string(15 << 20, 'x') + "\"}";
    auto ok = put_state(token, json::parse(big));
    EXPECT_EQ(ok.status, 200) << ok.body;
    // The server still answers after all the refusals.
    EXPECT_EQ(http::client().get(url("/health")).status, 200);
}

TEST_F(SyncServerFiles, BadSessionNamesNeverBecomePaths)
{
    // A session edited by hand to point outside the states folder.
    ServerConfig store;
    // The session's name climbs two folders up; its token is "tok".
    store.sessions.push_back({"../../escaped", hash_token("tok"), 1});
    save_server_store(data(), store);
    auto r = get_state("tok");
    // 500 rather than 401: the token is valid, and the stored name is what is refused.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "用户名只能包含字母、数字、- 和 _");
    EXPECT_EQ(put_state("tok", put_body(std::nullopt, true)).status, 500);
    // No file was created outside the states folder.
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.toml"));
    EXPECT_FALSE(fs::exists(data() / "escaped.toml"));
    EXPECT_EQ(http::client().get(url("/health")).status, 200);
}

TEST_F(SyncServerFiles, BrokenFilesGiveServerErrors)
{
    std::string token = user_token();
    // Invalid TOML in alice's state file.
    test::write_text(data() / "states" / "alice.toml", "revision = [\n");
    auto r = get_state(token);
    EXPECT_EQ(r.status, 500);
    // The error names the file, not its content.
    EXPECT_EQ(r.body, "解析用户同步状态失败: " + (data() / "states" / "alice.toml").string());
    test::write_text(data() / "server.toml", "[server\n");
    r = get_state(token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "解析 server.toml 失败: " + (data() / "server.toml").string());
}

TEST_P(SyncServer, SecretsNeverReachTheLog)
{
    add_user("alice", "hunter2-password", storage());
    std::string token = login("alice", "hunter2-password");
    post("/v1/login", {{"username", "alice"}, {"password", "wrong-password-xyz"}});
    get_state(token);
    put_state(token, put_body(0, false, {test::sync_account("oauth_a", "a@x.com")}));
    get_state(token + "x");
    std::string text = log();
    std::string password_hash = stored().config.users.at(0).password_hash;
    // The "$argon2id$" prefix catches any stored hash that might be printed.
    for (const std::string& secret :
         {std::string("hunter2-password"), std::string("wrong-password-xyz"), token, hash_token(token),
          std::string("access-oauth_a"), password_hash, std::string("$argon2id$")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(SyncServerBind, RefusesNamesAndTakenPorts)
{
    test::TempDir dir;
    // Host names, a missing port, a port above 65535, a malformed IPv6 form, an octet with a
    // leading zero and the empty string are all refused.
    for (const char* bind : {"localhost:8765", "127.0.0.1", "127.0.0.1:99999", "[::1]8765", "01.2.3.4:80", ""}) {
        try {
            RunningServer s(bind, dir.path());
            ADD_FAILURE() << bind;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::string("监听地址无效: ") + bind);
        }
    }
    // The first server holds its port and the folder "one".
    RunningServer first("127.0.0.1:0", dir.path() / "one");
    std::string taken = fmt::format("127.0.0.1:{}", first.port());
    try {
        RunningServer second(taken, dir.path() / "two");
        ADD_FAILURE() << "second server bound " << taken;
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "绑定 server 失败: " + taken);
    }
    // One data directory, one server, whatever the address.
    try {
        RunningServer second("127.0.0.1:0", dir.path() / "one");
        ADD_FAILURE() << "second server on one data directory";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "数据目录已被另一个 server 使用: " + (dir.path() / "one").string());
    }
    // Stopping frees the port and the folder's claim.
    first.stop();
    // The port and the directory are free again for a restart.
    RunningServer again(taken, dir.path() / "one");
    // The restart binds the port the first server had.
    EXPECT_EQ(again.port(), first.port());
}

namespace {

// A connection from 127.0.0.1 that has sent `bytes`; closed with the object.
platform::TcpConnection connect_sending(uint16_t port, const std::string& bytes)
{
    // The TcpConnection owns the descriptor whether or not connect succeeds; bytes are written
    // only after a successful connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::TcpConnection conn(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) conn.write_all(bytes);
    return conn;
}

// Whether the server has closed the connection (what it sent before is read and dropped).
bool closed_by_server(platform::TcpConnection& conn)
{
    pollfd ready{conn.handle(), POLLIN, 0};
    // A zero timeout: reads drain whatever arrived, and an empty read means the server closed.
    while (::poll(&ready, 1, 0) == 1)
        if (conn.read_once(4096).empty()) return true;
    return false;
}

}  // namespace

// Many idle connections from the client's own address (every client of a
// loopback bind shares it) leave room for its requests; a head trickled in a
// byte at a time, never silent long enough for the idle timeout, is cut off
// at its deadline, and the idle ones with it.
TEST_P(SyncServer, SlowHeadsFromTheClientsOwnAddressNeitherCrowdItOutNorStay)
{
    std::vector<platform::TcpConnection> idle;
    // 200 connections, each with a head that is never finished.
    for (int i = 0; i < 200; ++i) idle.push_back(connect_sending(port(), "GET /heal"));
    platform::TcpConnection trickling = connect_sending(port(), "G");
    const std::string rest = "ET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    // The client's own request is still served beside the 200 idle ones.
    EXPECT_EQ(http::client().get(url("/health")).body, "ok");
    size_t sent = 0;
    bool closed = test::wait_until(
        [&] {
            if (closed_by_server(trickling)) return true;
            // One byte every 200 ms, cycling through `rest`, which holds no blank line, so the
            // head never ends while the connection never goes quiet.
            trickling.write_all(rest.substr(sent++ % rest.size(), 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        kHeadDeadline + std::chrono::seconds(5));
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
    // The idle connections are closed too.
    for (platform::TcpConnection& conn : idle) EXPECT_TRUE(test::wait_until([&] { return closed_by_server(conn); }));
    EXPECT_EQ(http::client().get(url("/health")).body, "ok");
}

// Two servers on one database stand for two processes: each has its own
// cache, connections and notification listener.
TEST_F(SyncServerDatabase, ProcessesShareOneTruth)
{
    std::string token = user_token();
    // A second server on the same storage, with its own port and log callback into the same log.
    auto other = start_server();
    std::string other_url = fmt::format("http://127.0.0.1:{}/v1/state", other->port());
    auto revision_at_other = [&] {
        auto r = http::client().get(other_url, bearer(token));
        // uint64_t(-1) marks a failed request; it never equals a revision the test waits for.
        return r.status == 200 ? sync_state_from_json(json::parse(r.body)).revision : uint64_t(-1);
    };
    // The other one has the state cached; a push here reaches it within a second.
    EXPECT_EQ(revision_at_other(), 0u);
    ASSERT_EQ(put_state(token, put_body(0, false)).status, 200);
    EXPECT_TRUE(test::wait_until([&] { return revision_at_other() == 1; }, std::chrono::seconds(1)));

    // One expected revision, pushed through both at once, is accepted once; forced pushes all count.
    auto push_through = [&](int i, const json& body) {
        std::string target = i % 2 ? other_url : url("/v1/state");
        return http::client().send_json("PUT", target, body.dump(), bearer(token)).status;
    };
    std::vector<std::future<long>> pushes;
    // Eight pushes expect revision 1, alternating between the two servers: one wins and makes 2,
    // seven get 409; the six forced pushes all pass, ending at 8.
    for (int i = 0; i < 8; ++i)
        pushes.push_back(std::async(std::launch::async, [&, i] { return push_through(i, put_body(1, false)); }));
    for (int i = 0; i < 6; ++i)
        pushes.push_back(std::async(std::launch::async, [&, i] { return push_through(i, put_body(0, true)); }));
    std::map<long, int> statuses;
    for (auto& p : pushes) ++statuses[p.get()];
    EXPECT_EQ(statuses[409], 7);
    EXPECT_EQ(statuses[200], 7);
    EXPECT_EQ(stored_state("alice").revision, 8u);
    EXPECT_TRUE(test::wait_until([&] { return revision_at_other() == 8; }, std::chrono::seconds(1)));

    // A password reset and the login limits hold in both.
    add_user("alice", "changed", storage());
    // The reset reaches this server at once: the old password is refused.
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "secret-pw"}}).status, 401);
    std::string other_login = fmt::format("http://127.0.0.1:{}/v1/login", other->port());
    auto login_other = [&](const std::string& password) {
        json body = {{"username", "alice"}, {"password", password}};
        return http::client().send_json("POST", other_login, body.dump(), {}).status;
    };
    // The other server accepts the new password; the success clears the name's count.
    EXPECT_EQ(login_other("changed"), 200);
    // Four failures here and one at the other server make five, so the other server then refuses
    // the right password with 429.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "x"}}).status, 401);
    EXPECT_EQ(login_other("x"), 401);
    EXPECT_EQ(login_other("changed"), 429);
}

TEST_F(SyncServerDatabase, DatabaseAwayAnswers503AndServingResumes)
{
    std::string token = user_token();
    ASSERT_EQ(put_state(token, put_body(0, false)).status, 200);
    // Forbids new connections and ends the ones the server holds, so every database call fails.
    database_->admin(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS false", database_->name()));
    database_->admin(
        fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{}'", database_->name()));

    auto refused = put_state(token, put_body(1, false));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "数据库暂时不可用，请稍后再试");
    EXPECT_EQ(post("/v1/login", {{"username", "alice"}, {"password", "secret-pw"}}).status, 503);
    // Health does not touch the database.
    EXPECT_EQ(http::client().get(url("/health")).body, "ok");
    EXPECT_NE(log().find("server error: "), std::string::npos);

    database_->admin(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS true", database_->name()));
    // Nothing refused was stored: the next push builds on revision 1.
    EXPECT_TRUE(test::wait_until([&] { return put_state(token, put_body(1, false)).status == 200; }));
    EXPECT_EQ(stored_state("alice").revision, 2u);
    EXPECT_EQ(sync_state_from_json(json::parse(get_state(token).body)).revision, 2u);
}

TEST_F(SyncServerDatabase, NewerSchemaIsRefusedAndLeftAlone)
{
    // Sets a schema version newer than the one the program supports.
    database_->exec("UPDATE ovik_schema SET version = 99");
    try {
        start_server();
        ADD_FAILURE() << "a server started on a newer schema";
    } catch (const Error& e) {
        // The outer error names the database; the last link in the chain gives both versions.
        EXPECT_EQ(e.message(), "准备数据库失败: " + database_->url());
        EXPECT_EQ(e.chain().back(), "数据库结构版本 99 比本程序支持的 1 新，请升级 ovik");
    }
    // Adding a user also refuses the newer schema.
    EXPECT_THROW(add_user("alice", "pw", storage()), Error);
    platform::PgConnection conn(database_->url());
    EXPECT_EQ(conn.exec("SELECT version FROM ovik_schema")[0][0], "99");
    // The version stays 99 and no user was written.
    EXPECT_EQ(conn.exec("SELECT count(*) FROM ovik_users")[0][0], "0");
}
