// Many ovik processes on one store and its homes: no command's change is lost,
// no refresh token is sent twice, and a renewed token set reaches the homes
// that hold the account.
#include "account/custody.hpp"
#include "account/registry.hpp"
#include "provider/quota_support.hpp"
#include "store/paths.hpp"
#include "support/e2e.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// The exp given to access tokens that must stay valid for the whole test; `access_until(…, 1000)`
// makes the expired counterpart.
constexpr int64_t kFar = 4102444800;

// The id token carries only the email. Access and refresh tokens are stored as given, so each test
// controls expiry and which refresh token the mock should see.
Account oauth_with(const std::string& email, const std::string& access, const std::string& refresh)
{
    return account::oauth_account(Tokens{make_jwt({{"email", email}}), access, refresh}, std::nullopt);
}

// The `sub` claim keeps two tokens with the same exp distinct. This matters because the mock keys
// its usage replies on the exact access token.
std::string access_until(const std::string& name, int64_t exp)
{
    return make_jwt({{"sub", name}, {"exp", exp}});
}

// Both the auth base (refresh grants) and the ChatGPT base (quota requests) go to the mock, so
// every network call in the test is recorded.
void point_at(Sandbox& sb, const MockProvider& mock)
{
    sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
    sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
}

// How many grants the mock received for this refresh token.
size_t grants_of(const MockProvider& mock, const std::string& refresh_token)
{
    // Counts only token-endpoint requests whose form carries this refresh token. For example,
    // three quota processes sharing one expired token must together produce 1.
    size_t n = 0;
    for (const RecordedRequest& r : mock.requests()) {
        auto it = r.form.find("refresh_token");
        if (r.path == "/oauth/token" && it != r.form.end() && it->second == refresh_token) ++n;
    }
    return n;
}

// A store of `accounts` in the sandbox's default Codex home.
void save_accounts(const Sandbox& sb, std::vector<Account> accounts)
{
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = std::move(accounts);
    store.save(sb.codex_home());
}

// Runs every command at once; results in the same order.
std::vector<RunResult> run_all(const Sandbox& sb, const std::vector<std::vector<std::string>>& commands)
{
    // Results are sized up front so each thread writes only its own slot. All threads are joined
    // before the vector is returned, so the by-reference captures stay valid.
    std::vector<RunResult> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i)
        threads.emplace_back([&, i] { results[i] = sb.run(commands[i], "", 120); });
    for (std::thread& t : threads) t.join();
    return results;
}

}  // namespace

// Eight logins, two removals, four home creations, a switch into a side home and three quota runs
// go at once. Every change must survive in the store, and the expiring token must be refreshed
// exactly once.
TEST(Custody, ParallelCommandsOfMixedKindsAllLandAndOneRefreshIsSentOnce)
{
    MockProvider mock;
    // Slow enough that every quota process finds the token expiring at once.
    const std::string renewed = access_until("o-new", kFar);
    mock.set_token_reply(
        {200, nlohmann::json{{"access_token", renewed}, {"refresh_token", "refresh-o-2"}}.dump(), 300});
    // Usage succeeds only with the renewed access token, so a quota run that skipped the refresh
    // would fail.
    mock.set_usage_reply(renewed, {200, usage_body(10, 20)});
    Sandbox sb;
    point_at(sb, mock);

    Account o = oauth_with("o@example.com", access_until("o-old", 1000), "refresh-o-1");
    Store store = Store::with_default_home(sb.codex_home());
    // The two accounts about to be removed and the switch target start in the store, so every
    // command has something to act on.
    store.accounts = {o, api_key("apikey_gone1"), api_key("apikey_gone2"), api_key("apikey_target")};
    store.save(sb.codex_home());

    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 8; ++i)
        commands.push_back({"login", "api", "--key", fmt::format("sk-{}", i), "--alias", fmt::format("a{}", i)});
    commands.push_back({"remove", "apikey_gone1"});
    commands.push_back({"remove", "apikey_gone2"});
    for (int i = 0; i < 4; ++i)
        commands.push_back(
            {"home", "create", fmt::format("h{}", i), "--path", (sb.home() / fmt::format("h{}", i)).string()});
    commands.push_back({"switch", "apikey_target", "--codex-home", (sb.home() / "side").string()});
    for (int i = 0; i < 3; ++i) commands.push_back({"quota", o.id});

    std::vector<RunResult> results = run_all(sb, commands);
    // A failure prints the whole command line and its output, since many commands share a first
    // word.
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].status, 0) << fmt::format("{}", fmt::join(commands[i], " ")) << "\n"
                                        << results[i].out << results[i].err;

    Store after = Store::load(sb.codex_home());
    // Each alias from the eight concurrent logins must be in the final store: no writer overwrote
    // another's addition.
    for (int i = 0; i < 8; ++i) {
        bool found = false;
        for (const Account& a : after.accounts) found = found || a.alias == fmt::format("a{}", i);
        EXPECT_TRUE(found) << "a" << i;
    }
    EXPECT_FALSE(after.account_by_id("apikey_gone1"));
    EXPECT_FALSE(after.account_by_id("apikey_gone2"));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(after.find_home(fmt::format("h{}", i))) << "h" << i;
    // The switch wrote into a side home, yet the store's current account still follows it.
    EXPECT_EQ(after.meta.current_account_id, "apikey_target");
    ASSERT_TRUE(after.account_by_id(o.id));
    // The rotated refresh token is stored. The old one went out once and the new one never, since
    // the renewed access token does not expire during the test.
    EXPECT_EQ(after.account_by_id(o.id)->tokens->refresh_token, "refresh-o-2");
    EXPECT_TRUE(after.account_by_id(o.id)->quota);
    EXPECT_EQ(grants_of(mock, "refresh-o-1"), 1u);
    EXPECT_EQ(grants_of(mock, "refresh-o-2"), 0u);
    // The store's lock file is private to the user.
    EXPECT_EQ(file_mode(sb.codex_home() / "ovik.toml.lock"), 0600u);
}

// A refresh token the provider refuses is sent once: the commands that waited
// for the store meanwhile see the re-login mark and fail without sending it;
// once the quiet minute has passed, a command may try again.
TEST(Custody, ARefusedRefreshTokenIsNotSentAgainByTheWaitingCommands)
{
    MockProvider mock;
    // The refusal is delayed so the other five commands are already waiting on the store when it
    // arrives.
    mock.set_token_reply({400, R"({"error":"invalid_grant"})", 300});
    Sandbox sb;
    point_at(sb, mock);
    Account o = oauth_with("o@example.com", access_until("o-old", 1000), "refresh-o-1");
    save_accounts(sb, {o});

    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 3; ++i) commands.push_back({"quota", o.id});
    for (int i = 0; i < 3; ++i) commands.push_back({"switch", o.id});
    run_all(sb, commands);
    // Six commands needed a refresh, but only the first sent the token. The rest found the
    // rejection recorded and failed without sending it.
    EXPECT_EQ(grants_of(mock, "refresh-o-1"), 1u);
    Store after = Store::load(sb.codex_home());
    ASSERT_TRUE(after.account_by_id(o.id));
    // The account is marked for re-login and the refusal time is kept; that time is what limits
    // retries.
    EXPECT_TRUE(after.account_by_id(o.id)->requires_reauth);
    ASSERT_TRUE(after.account_by_id(o.id)->refresh_rejected_at);

    // A minute later the token may go out again.
    Store later = after;
    // Moving the recorded refusal back 61 seconds puts it just past the minute. The next switch
    // may send the token again, making the count 2. Index 0 is the account because the store holds
    // only it.
    later.accounts[0].refresh_rejected_at = *after.account_by_id(o.id)->refresh_rejected_at - 61;
    later.save(sb.codex_home());
    // Only the grant count matters here; the switch fails anyway on the mock's refusal.
    sb.run({"switch", o.id});
    EXPECT_EQ(grants_of(mock, "refresh-o-1"), 2u);
}

TEST(Custody, ConcurrentSwitchesLeaveEachHomeAndTheStoreNamingOneAccount)
{
    Sandbox sb;
    std::vector<std::vector<std::string>> logins;
    // Each key gets its own base URL, so auth.json and config.toml together show which account the
    // home holds.
    for (int i = 0; i < 4; ++i)
        logins.push_back({"login", "api", "--key", fmt::format("sk-{}", i), "--alias", fmt::format("k{}", i),
                          "--base-url", fmt::format("https://api{}.example.com/v1", i)});
    for (const auto& args : logins) ASSERT_EQ(sb.run(args).status, 0);

    std::vector<std::vector<std::string>> switches;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 4; ++i) switches.push_back({"switch", fmt::format("k{}", i)});
    // Twelve switches across four accounts race. Whichever wins, the store's current account,
    // auth.json's key and config.toml's base URL must all name the same account.
    for (const RunResult& r : run_all(sb, switches)) EXPECT_EQ(r.status, 0) << r.out << r.err;

    Store after = Store::load(sb.codex_home());
    ASSERT_TRUE(after.meta.current_account_id);
    const Account* current = after.account_by_id(*after.meta.current_account_id);
    ASSERT_TRUE(current);
    std::string auth = read_text(sb.codex_home() / "auth.json");
    std::string config = read_text(sb.codex_home() / "config.toml");
    EXPECT_NE(auth.find(*current->openai_api_key), std::string::npos) << auth;
    EXPECT_NE(config.find(*current->api_base_url), std::string::npos) << config;
}

TEST(Custody, ARefreshReachesTheHomesHoldingTheAccountAndNoOther)
{
    MockProvider mock;
    const std::string renewed = access_until("a-new", kFar);
    // A single queued reply: a second refresh of the same account would find no reply and fail the
    // quota run.
    mock.push_token_reply({200, nlohmann::json{{"access_token", renewed}, {"refresh_token", "refresh-a-2"}}.dump()});
    mock.set_usage_reply(renewed, {200, usage_body(10, 20)});
    // B's token never expires, so it is queried directly and never refreshed.
    mock.set_usage_reply(access_until("b", kFar), {200, usage_body(10, 20)});
    Sandbox sb;
    point_at(sb, mock);

    Account a = oauth_with("a@example.com", access_until("a-old", 1000), "refresh-a-1");
    Account b = oauth_with("b@example.com", access_until("b", kFar), "refresh-b");
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = {a, b};
    store.meta.current_account_id = a.id;
    // Five extra homes cover every case: one holding A, one holding B, one holding an API key, one
    // with unparseable auth.json, and one whose update cannot be written.
    for (const char* name : {"work", "other", "keyed", "broken", "stuck"})
        store.homes.push_back({name, path_to_string(sb.home() / name), std::nullopt});
    store.save(sb.codex_home());

    // The active home and a managed one hold A with the old set, plus a member Codex may add.
    account::write_account_into_home(sb.codex_home(), a);
    account::write_account_into_home(sb.home() / "work", a);
    account::write_account_into_home(sb.home() / "other", b);
    account::write_account_into_home(sb.home() / "keyed", api_key("apikey_k"));
    write_text(sb.home() / "broken" / "auth.json", "{ not json");
    // A home where A's old set cannot be replaced: its backup folder is a file.
    account::write_account_into_home(sb.home() / "stuck", a);
    write_text(sb.home() / "stuck" / "ovik-backups", "in the way");
    std::string stuck_before = read_text(sb.home() / "stuck" / "auth.json");
    fs::path ping_home = sb.codex_home() / "ovik-ping" / "a";
    account::write_account_into_home(ping_home, a);
    // A key ovik does not know is added to the active home's auth.json, to check that rewriting
    // the token set keeps the rest of the document.
    auto doc = nlohmann::ordered_json::parse(read_text(sb.codex_home() / "auth.json"));
    doc["extra"] = "kept";
    write_text(sb.codex_home() / "auth.json", doc.dump(2));
    std::string other_before = read_text(sb.home() / "other" / "auth.json");
    std::string keyed_before = read_text(sb.home() / "keyed" / "auth.json");

    auto r = sb.run({"quota"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(grants_of(mock, "refresh-a-1"), 1u);

    // The active home, the managed home and the ping home all held A's old set, so each gets the
    // renewed access and refresh tokens. The id token stays unchanged, account_id is set and the
    // API key is null. Each file gets a fresh last_refresh, owner-only permissions and its own
    // notice on stderr.
    for (const fs::path& home : {sb.codex_home(), sb.home() / "work", ping_home}) {
        fs::path file = home / "auth.json";
        auto written = nlohmann::ordered_json::parse(read_text(file));
        EXPECT_EQ(written["tokens"]["access_token"], renewed) << file;
        EXPECT_EQ(written["tokens"]["refresh_token"], "refresh-a-2") << file;
        EXPECT_EQ(written["tokens"]["id_token"], a.tokens->id_token) << file;
        EXPECT_TRUE(written["tokens"].contains("account_id")) << file;
        EXPECT_TRUE(written["OPENAI_API_KEY"].is_null()) << file;
        EXPECT_TRUE(written["last_refresh"].is_string()) << file;
        EXPECT_EQ(file_mode(file), 0600u) << file;
        EXPECT_NE(r.err.find(fmt::format("提示: 已将账号 {} 的最新 token 写入 {}\n", a.id, path_to_string(file))),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(nlohmann::ordered_json::parse(read_text(sb.codex_home() / "auth.json"))["extra"], "kept");
    // Homes holding another account, an API key or unparseable JSON are left byte for byte, and so
    // is the home whose update failed.
    EXPECT_EQ(read_text(sb.home() / "other" / "auth.json"), other_before);
    EXPECT_EQ(read_text(sb.home() / "keyed" / "auth.json"), keyed_before);
    EXPECT_EQ(read_text(sb.home() / "broken" / "auth.json"), "{ not json");
    EXPECT_EQ(read_text(sb.home() / "stuck" / "auth.json"), stuck_before);
    // Each home that could not be updated is reported exactly once with a skip notice, and the
    // quota run still succeeds.
    for (const char* name : {"broken", "stuck"}) {
        std::string skipped = "提示: 无法更新 " + path_to_string(sb.home() / name / "auth.json") + "，已跳过: ";
        size_t first = r.err.find(skipped);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(skipped, first + 1), std::string::npos) << r.err;  // once
    }
    // The store itself holds the renewed access token.
    EXPECT_EQ(Store::load(sb.codex_home()).account_by_id(a.id)->tokens->access_token, renewed);

    // A home whose set is newer than the store's is never overwritten.
    std::string newest = access_until("a-newest", kFar + 100);
    mock.set_usage_reply(newest, {200, usage_body(10, 20)});
    Account a_newest = a;
    a_newest.tokens = Tokens{a.tokens->id_token, newest, "refresh-a-3"};
    account::write_account_into_home(sb.home() / "work", a_newest);
    std::string work_before = read_text(sb.home() / "work" / "auth.json");
    // Ovik must not overwrite the newer set in the work home. Instead the store takes it over, so
    // its refresh token becomes refresh-a-3.
    ASSERT_EQ(sb.run({"quota"}).status, 0);
    EXPECT_EQ(read_text(sb.home() / "work" / "auth.json"), work_before);
    EXPECT_EQ(Store::load(sb.codex_home()).account_by_id(a.id)->tokens->refresh_token, "refresh-a-3");
}

TEST(Custody, AKilledCommandLeavesAWholeStoreAndAFreeLock)
{
    MockProvider mock;
    // The refresh answer comes after the command has been killed.
    mock.set_token_reply({200, nlohmann::json{{"access_token", access_until("x", kFar)}}.dump(), 0, true});
    Sandbox sb;
    point_at(sb, mock);
    Account a = oauth_with("a@example.com", access_until("a-old", 1000), "refresh-a-1");
    save_accounts(sb, {a});

    // Killed while it waits for that answer.
    RunResult killed = sb.run_killed_when({"quota"}, [&] { return mock.count("/oauth/token") > 0; });
    mock.release_held();
    // The status expected for a process ended by signal 9.
    EXPECT_EQ(killed.status, 128 + 9);
    EXPECT_EQ(mock.count("/oauth/token"), 1u);
    // The store still loads with its one account. A login then finishes within its limit, so the
    // dead process's lock was released.
    EXPECT_EQ(Store::load(sb.codex_home()).accounts.size(), 1u);
    auto r = sb.run({"login", "api", "--key", "sk-after"}, "", 10);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Store::load(sb.codex_home()).accounts.size(), 2u);
}

TEST(Custody, ALockThatCannotBeTakenFailsClearlyAndWritesNothing)
{
    {
        Sandbox sb;
        // A directory where the lock file belongs cannot be opened as a lock. The command fails
        // with status 1, names the lock path, and creates no store.
        fs::create_directories(sb.codex_home() / "ovik.toml.lock");
        auto r = sb.run({"login", "api", "--key", "sk-1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("无法锁定账号库: " + path_to_string(sb.codex_home() / "ovik.toml.lock")),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik.toml"));
    }
    {
        // Held by someone else past the limit.
        TempDir dir;
        fs::path home = dir.path() / ".codex";
        fs::create_directories(home);
        // This process holds the lock, so the transaction below waits its 100 milliseconds and
        // then gives up.
        int fd = ::open((home / "ovik.toml.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        std::vector<std::string> chain;
        try {
            account::StoreTransaction tx(home, {}, std::chrono::milliseconds(100));
        } catch (const Error& e) {
            chain.push_back(e.message());
        }
        ::close(fd);
        ASSERT_EQ(chain.size(), 1u);
        // The timeout message names the holding process by pid and name, so the user is told who
        // to wait for rather than which file to delete.
        EXPECT_EQ(chain[0].rfind("等待账号库锁超时", 0), 0u) << chain[0];
        // The holder is named, never the file: deleting it would let two writers in.
        EXPECT_NE(chain[0].find(fmt::format("进程 {} (", ::getpid())), std::string::npos) << chain[0];
        EXPECT_NE(chain[0].find("ovik_tests"), std::string::npos) << chain[0];
        EXPECT_EQ(chain[0].find("ovik.toml.lock"), std::string::npos) << chain[0];
        EXPECT_FALSE(fs::exists(home / "ovik.toml"));
        // Once the descriptor is closed the lock is free, and a new transaction takes it within
        // the same limit without throwing.
        account::StoreTransaction free_again(home, {}, std::chrono::milliseconds(100));
    }
}

TEST(Custody, AnImportedNewerSetReachesTheHomesHoldingAnOlderOne)
{
    Sandbox sb;
    Account a = oauth_with("a@example.com", access_until("a-old", kFar), "refresh-a-1");
    save_accounts(sb, {a});
    account::write_account_into_home(sb.codex_home(), a);

    Account a_new = a;
    // The same account, with a later exp and a rotated refresh token, written to a folder outside
    // the store's homes.
    a_new.tokens = Tokens{a.tokens->id_token, access_until("a-new", kFar + 60), "refresh-a-2"};
    fs::path elsewhere = sb.home() / "elsewhere";
    account::write_account_into_home(elsewhere, a_new);

    // Importing that file makes it the store's newest set, which must then replace the older set
    // in the default home, with the usual notice.
    auto r = sb.run({"import", "--file", (elsewhere / "auth.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto tokens = nlohmann::json::parse(read_text(sb.codex_home() / "auth.json"))["tokens"];
    EXPECT_EQ(tokens["refresh_token"], "refresh-a-2");
    EXPECT_NE(r.err.find(fmt::format("提示: 已将账号 {} 的最新 token 写入 {}\n", a.id,
                                     path_to_string(sb.codex_home() / "auth.json"))),
              std::string::npos)
        << r.err;
}

// A command kept waiting by another program's lock says so once, after a
// second: by Codex on auth.lock, by another ovik on the store lock.
TEST(Custody, ALongWaitForALockIsAnnouncedOnce)
{
    Sandbox sb;
    ASSERT_EQ(sb.run({"login", "api", "--key", "sk-1", "--alias", "k"}).status, 0);
    for (const fs::path& lock_file : {sb.codex_home() / "auth.lock", sb.codex_home() / "ovik.toml.lock"}) {
        // O_CLOEXEC keeps the child ovik from inheriting this descriptor. If it inherited the
        // descriptor, closing it here would not release the lock, and the child would wait for
        // itself.
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const std::string notice = "提示: 正在等待 " + lock_file.string() + " 释放锁…\n";
        fs::path err_file = sb.home() / "err.txt";
        // The releaser watches the file the child writes stderr into and releases the lock only
        // after the waiting notice appears. This proves the notice comes while the wait is still
        // going on.
        std::thread releaser([&] {
            // Let go once the waiting command has spoken.
            wait_until([&] { return fs::exists(err_file) && read_text(err_file).find(notice) != std::string::npos; });
            ::close(fd);
        });
        // The shell sends ovik's stderr to a file the releaser can read during the run, then
        // copies it to its own stderr and exits with ovik's status. `$0` is the ovik binary and
        // `$1` the file.
        RunResult r = sb.run_program(
            "sh", {"-c", std::string("\"$0\" switch k 2>\"$1\"; s=$?; cat \"$1\" >&2; exit $s"), OVIK_BINARY,
                   err_file.string()});
        releaser.join();
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.err.find(notice);
        EXPECT_NE(at, std::string::npos) << lock_file << ": " << r.err;
        // The notice must appear exactly once, not be repeated while the wait goes on.
        if (at != std::string::npos) EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
        // Removed so that the next lock's round cannot find the previous round's notice and
        // release too early.
        fs::remove(err_file);
    }
}
