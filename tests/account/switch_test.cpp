// Switching in-process: the Codex files and the store are written once per
// success and not at all on failure; tokens Codex rotated in a home are taken
// back before the home's auth.json is overwritten.
#include "account/custody.hpp"
#include "account/import.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "store/paths.hpp"
#include "support/capture.hpp"
#include "support/mock_provider.hpp"
#include "support/private_home.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using test::error_chain;
using test::make_jwt;
using test::read_text;
using test::write_text;

namespace {

// Claim key under which the id token built by oauth nests account_id and chatgpt_plan_type; the
// switch test later expects auth.json's account_id to be the "acc-" value set under it.
constexpr const char* kClaim = "https://api.openai.com/auth";

// Builds an access-token JWT whose exp is now plus seconds. The salt goes into jti so two tokens
// with the same lifetime still differ as strings. With 60 seconds the switch refreshes the token
// first (RefreshesAnExpiringTokenBeforeWriting); with 3600 it sends no request.
std::string access_expiring_in(int64_t seconds, const std::string& salt = "")
{
    return make_jwt({{"exp", clock::now_seconds() + seconds}, {"jti", salt}});
}

// An OAuth account as a login would build it, with a chosen access token.
Account oauth(const std::string& email, const std::string& access_token, const std::string& refresh = "refresh-1")
{
    // The id token carries the email and the nested claim, so each email yields its own account;
    // the refresh token defaults to "refresh-1" unless a test needs to tell used and rotated
    // refresh tokens apart.
    Tokens t{make_jwt({{"email", email}, {kClaim, {{"account_id", "acc-" + email}, {"chatgpt_plan_type", "plus"}}}}),
             access_token, refresh};
    Account a = account::oauth_account(t, std::nullopt);
    // A fixed 1000 for all three stamps lets tests tell a bumped last_used_at or updated_at
    // (checked as at least now minus 5) from an untouched one (still 1000).
    a.created_at = a.updated_at = a.last_used_at = 1000;
    return a;
}

// Builds an API-key account by hand rather than through a login. Its id is "apikey_" plus the key,
// so tests address it as "apikey_sk-b". The email field holds the default endpoint string, which
// is why switching to it leaves config.toml absent.
Account api_key(const std::string& key)
{
    Account a;
    a.id = "apikey_" + key;
    a.email = "https://api.openai.com/v1";
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = key;
    a.created_at = a.updated_at = a.last_used_at = 1000;
    return a;
}

// auth.json as Codex writes it after refreshing an account's tokens itself.
std::string codex_auth(const Account& a, const std::string& access, const std::string& refresh)
{
    // Dereferences a.tokens and a.account_id, so only OAuth accounts may be passed. last_refresh
    // is a fixed past timestamp; NewerMeansIssuedLaterNotLongerLived relies on it as the home
    // set's issue time when the access token has no iat.
    return nlohmann::json{{"OPENAI_API_KEY", nullptr},
                          {"last_refresh", "2025-01-01T00:00:00Z"},
                          {"tokens",
                           {{"id_token", a.tokens->id_token},
                            {"access_token", access},
                            {"refresh_token", refresh},
                            {"account_id", *a.account_id}}}}
        .dump(2);
}

size_t backups(const fs::path& home)
{
    std::error_code ec;
    size_t n = 0;
    // A missing ovik-backups directory sets ec on construction, so the loop never runs and the
    // count is 0 instead of an exception.
    for (auto it = fs::directory_iterator(home / "ovik-backups", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

nlohmann::json auth_tokens(const fs::path& home)
{
    // at("tokens") throws when the file has no tokens object, e.g. after a switch to an API-key
    // account, so call it only for OAuth homes.
    return nlohmann::json::parse(read_text(home / "auth.json")).at("tokens");
}

// Each test gets a private home, a mock token endpoint and an in-memory Store. The mock's base URL
// is exported through OVIK_AUTH_BASE_URL, so every refresh goes to the mock. mock must stay
// declared before base, because base reads mock.base_url() during member initialisation.
class Switching : public test::PrivateHome {
protected:
    test::MockProvider mock;
    test::ScopedEnv base{"OVIK_AUTH_BASE_URL", mock.base_url()};
    Store store;

    void SetUp() override
    {
        PrivateHome::SetUp();
        // Starts each test from an empty store bound to the Codex home; tests fill in accounts and
        // call save() themselves.
        store = Store::with_default_home(codex());
    }
    void save() { store.save(codex()); }
    Store load() const { return Store::load(codex()); }

    // Runs a switch the way the command does: stdout and stderr captured.
    std::pair<std::string, std::string> switch_to(const std::string& id, const fs::path& target)
    {
        // Writes the in-memory store only when it differs from what is on disk, so an unchanged
        // store is not saved again before the switch runs.
        if (load() != store) save();
        test::Captured c = test::capture_output([&] {
            // The switch runs inside a transaction over the Codex home that lists the target home.
            // The transaction ends with the lambda, before the output is inspected.
            account::StoreTransaction tx(codex(), {target});
            account::switch_account_id(tx, target, id);
        });
        // Reloads before rethrowing, so a failing test still sees exactly what the switch
        // persisted rather than the stale in-memory copy.
        store = load();
        c.rethrow();
        return {c.out, c.err};
    }
};

}  // namespace

TEST_F(Switching, WritesTheFilesAndSavesOnce)
{
    Account a = oauth("a@example.com", access_expiring_in(3600));
    store.accounts = {a, api_key("sk-b")};
    save();

    // The access token is valid for an hour, so this switch must write auth.json and the store
    // without any refresh request (checked below).
    auto [out, err] = switch_to(a.id, codex());
    EXPECT_EQ(out, "已切换 Codex 账号: " + a.id + "\n");
    EXPECT_EQ(err, "");
    auto tokens = auth_tokens(codex());
    EXPECT_EQ(tokens.at("access_token"), a.tokens->access_token);
    EXPECT_EQ(tokens.at("account_id"), "acc-a@example.com");

    Store saved = load();
    EXPECT_EQ(saved.meta.current_account_id, a.id);
    EXPECT_GE(saved.account_by_id(a.id)->last_used_at, clock::now_seconds() - 5);
    // The other account's stamp stays 1000: only the account switched to has its last_used_at
    // bumped.
    EXPECT_EQ(saved.account_by_id("apikey_sk-b")->last_used_at, 1000);
    EXPECT_EQ(backups(codex()), 1u);  // the one earlier ovik.toml
    EXPECT_EQ(mock.requests().size(), 0u);

    // To the API-key account: auth.json; on the default endpoint Codex's
    // built-in provider serves it, so config.toml stays as it was (absent).
    switch_to("apikey_sk-b", codex());
    // The API-key form of auth.json is exact, byte for byte: only the key and auth_mode, with no
    // tokens object.
    EXPECT_EQ(read_text(codex() / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-b\",\n  \"auth_mode\": \"apikey\"\n}");
    EXPECT_FALSE(fs::exists(codex() / "config.toml"));
    EXPECT_EQ(load().meta.current_account_id, "apikey_sk-b");
}

TEST_F(Switching, RefreshesAnExpiringTokenBeforeWriting)
{
    // The 60-second lifetime forces a refresh. The mock's single queued reply supplies both the
    // new access token and a rotated refresh token, and both must reach auth.json as well as the
    // store.
    Account a = oauth("a@example.com", access_expiring_in(60));
    store.accounts = {a};
    save();
    std::string fresh = access_expiring_in(7200, "fresh");
    mock.push_token_reply({200, nlohmann::json{{"access_token", fresh}, {"refresh_token", "refresh-2"}}.dump()});

    switch_to(a.id, codex());
    EXPECT_EQ(auth_tokens(codex()).at("access_token"), fresh);
    EXPECT_EQ(auth_tokens(codex()).at("refresh_token"), "refresh-2");
    EXPECT_EQ(load().account_by_id(a.id)->tokens->refresh_token, "refresh-2");
}

// A refused refresh writes no Codex file; the store keeps only the re-login
// mark, so processes waiting on the lock do not send the token again.
TEST_F(Switching, ARefusedRefreshWritesNoCodexFileAndSavesOnlyTheMark)
{
    // a needs a refresh, which the mock refuses; b is current and already written to auth.json.
    // After the failure, the test checks that b's file and current id survive unchanged.
    Account a = oauth("a@example.com", access_expiring_in(60));
    Account b = oauth("b@example.com", access_expiring_in(3600));
    store.accounts = {a, b};
    store.meta.current_account_id = b.id;
    save();
    write_text(codex() / "auth.json", codex_auth(b, b.tokens->access_token, *b.tokens->refresh_token));
    std::string auth_before = read_text(codex() / "auth.json");
    mock.push_token_reply({401, R"({"error":"invalid_grant"})"});

    auto chain = error_chain([&] { switch_to(a.id, codex()); });
    ASSERT_FALSE(chain.empty());
    // body_len=25 is the length of the queued reply body {"error":"invalid_grant"}: 1 brace, 7 for
    // "error", 1 colon, 15 for "invalid_grant", 1 brace.
    EXPECT_EQ(chain.front(), "Token 刷新失败: status=401 Unauthorized, body_len=25");
    EXPECT_EQ(read_text(codex() / "auth.json"), auth_before);
    Store after = load();
    EXPECT_EQ(after.meta.current_account_id, b.id);
    const Account* marked = after.account_by_id(a.id);
    ASSERT_NE(marked, nullptr);
    EXPECT_TRUE(marked->requires_reauth);
    EXPECT_TRUE(marked->refresh_rejected_at.has_value());
    // The mark only sets requires_reauth and refresh_rejected_at; a's rejected tokens are stored
    // exactly as before, and b is left unmarked.
    EXPECT_EQ(marked->tokens, a.tokens);
    EXPECT_FALSE(after.account_by_id(b.id)->requires_reauth);
}

TEST_F(Switching, AConfigThatCannotBeWrittenPutsTheOldAuthBack)
{
    Account a = oauth("a@example.com", access_expiring_in(3600));
    store.accounts = {a, api_key("sk-b")};
    save();
    write_text(codex() / "auth.json", codex_auth(a, a.tokens->access_token, "refresh-1"));
    // An unparseable config.toml makes the switch to the API-key account fail when it tries to
    // update the config.
    write_text(codex() / "config.toml", "model = [unclosed");
    std::string auth_before = read_text(codex() / "auth.json");
    std::string store_before = read_text(codex() / "ovik.toml");

    auto chain = error_chain([&] { switch_to("apikey_sk-b", codex()); });
    ASSERT_FALSE(chain.empty());
    // rfind with position 0 matches only at the start, so this checks that the first error in the
    // chain begins with the config-parse message.
    EXPECT_EQ(chain.front().rfind("解析 Codex config.toml 失败: ", 0), 0u) << chain.front();
    EXPECT_EQ(read_text(codex() / "auth.json"), auth_before);
    // Both auth.json and the store must be byte-identical to their state before the failed switch.
    EXPECT_EQ(read_text(codex() / "ovik.toml"), store_before);
}

TEST_F(Switching, SwitchCommandWithOptionsAndAnotherHome)
{
    Account a = oauth("a@example.com", access_expiring_in(3600));
    store.accounts = {a, api_key("sk-b")};
    save();
    fs::path other = home() / "work-home";

    account::SwitchArgs args;
    // "a@exa" is only part of a's email, yet it selects a. The model is given with surrounding
    // spaces and must be stored and written trimmed.
    args.account = "a@exa";
    args.codex_home = other;
    args.model = " gpt-test ";
    args.effort = "high";
    args.apply_fingerprint = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Goes through the full command with a context instead of switch_to, so the store is loaded
    // and saved by the command itself.
    account::switch_account(context(), args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "已切换 Codex 账号: " + a.id + "\n");
    // apply_fingerprint only produces this notice on stderr; nothing else in the switch depends on
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "提示: M1 尚未实现设备指纹应用，已忽略 --apply-fingerprint。\n");

    EXPECT_TRUE(fs::exists(other / "auth.json"));
    // The target is the other home, which did not exist beforehand; the default Codex home must
    // get no auth.json.
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));
    std::string config = read_text(other / "config.toml");
    EXPECT_NE(config.find("model = \"gpt-test\""), std::string::npos) << config;
    EXPECT_NE(config.find("model_reasoning_effort = \"high\""), std::string::npos) << config;
    Store saved = load();
    EXPECT_EQ(saved.meta.current_account_id, a.id);
    EXPECT_EQ(saved.account_by_id(a.id)->model, "gpt-test");
    EXPECT_EQ(saved.account_by_id(a.id)->reasoning_effort, "high");

    // --name is for API-key accounts only, and then nothing is written.
    args.apply_fingerprint = false;
    args.name = "Proxy";
    std::string store_before = read_text(codex() / "ovik.toml");
    // Giving a name for an OAuth account raises exactly one error, and the store file stays
    // byte-identical.
    EXPECT_EQ(error_chain([&] { account::switch_account(context(), args); }),
              std::vector<std::string>{"--name 仅支持 API Key 账号"});
    EXPECT_EQ(read_text(codex() / "ovik.toml"), store_before);
}

TEST_F(Switching, OptionsChangeOnlyWhatIsGiven)
{
    Account a = oauth("a@example.com", "x");
    a.model = "kept";
    store.accounts = {a, api_key("sk-b")};

    // The options are model, effort and name, in that order. A blank model is treated as not
    // given, so the stored model and updated_at both stay unchanged.
    account::update_account_switch_options(store, a.id, {" ", std::nullopt, std::nullopt});
    EXPECT_EQ(store.accounts[0].model, "kept");
    EXPECT_EQ(store.accounts[0].updated_at, 1000);
    // Setting the model to the value it already has is no change, so updated_at stays 1000.
    account::update_account_switch_options(store, a.id, {"kept", std::nullopt, std::nullopt});
    EXPECT_EQ(store.accounts[0].updated_at, 1000);

    // On an API-key account the name is trimmed from " Proxy " to "Proxy", and any real change
    // bumps updated_at past 1000.
    account::update_account_switch_options(store, "apikey_sk-b", {std::nullopt, "low", " Proxy "});
    EXPECT_EQ(store.accounts[1].reasoning_effort, "low");
    EXPECT_EQ(store.accounts[1].api_provider_name, "Proxy");
    EXPECT_GT(store.accounts[1].updated_at, 1000);

    EXPECT_EQ(error_chain([&] { account::update_account_switch_options(store, "nobody", {}); }),
              std::vector<std::string>{"账号不存在: nobody"});
}

TEST_F(Switching, TakesRotatedTokensBackBeforeOverwritingAuth)
{
    // a's stored refresh token is treated as already spent by Codex, and a is marked for re-login.
    // Codex's home holds a newer set for a.
    Account a = oauth("a@example.com", access_expiring_in(600, "stored"), "refresh-used");
    Account b = oauth("b@example.com", access_expiring_in(3600));
    store.accounts = {a, b};
    store.accounts[0].requires_reauth = true;
    save();
    // Codex refreshed A in the home: a later access token, a new refresh token.
    std::string rotated = access_expiring_in(864000, "rotated");
    write_text(codex() / "auth.json", codex_auth(a, rotated, "refresh-rotated"));

    // Switching to b first takes a's rotated set from the home's auth.json, reporting it on stderr
    // and clearing the re-login mark. Only then does it overwrite the file with b's tokens.
    auto [out, err] = switch_to(b.id, codex());
    EXPECT_EQ(err, "提示: 已从 " + path_to_string(codex() / "auth.json") + " 同步账号 " + a.id + " 的最新 token\n");
    Account saved = *load().account_by_id(a.id);
    EXPECT_EQ(saved.tokens->access_token, rotated);
    EXPECT_EQ(saved.tokens->refresh_token, "refresh-rotated");
    EXPECT_FALSE(saved.requires_reauth);
    EXPECT_EQ(auth_tokens(codex()).at("access_token"), b.tokens->access_token);

    // Switching back hands Codex the rotated set, not the used one.
    store = load();
    // Switching back must write the rotated refresh token, and at no point does the mock get a
    // request.
    switch_to(a.id, codex());
    EXPECT_EQ(auth_tokens(codex()).at("refresh_token"), "refresh-rotated");
    EXPECT_EQ(mock.requests().size(), 0u);
}

TEST_F(Switching, RotatedTokensSpareARefreshOfTheSameAccount)
{
    // The stored token is about to expire, but Codex already renewed it: the
    // used refresh token must not be sent again.
    Account a = oauth("a@example.com", access_expiring_in(30), "refresh-used");
    store.accounts = {a};
    save();
    std::string rotated = access_expiring_in(864000, "rotated");
    write_text(codex() / "auth.json", codex_auth(a, rotated, "refresh-rotated"));

    switch_to(a.id, codex());
    EXPECT_EQ(mock.requests().size(), 0u);
    EXPECT_EQ(auth_tokens(codex()).at("access_token"), rotated);
    EXPECT_EQ(load().account_by_id(a.id)->tokens->refresh_token, "refresh-rotated");
}

TEST_F(Switching, SyncTakesOnlyNewerTokensOfSavedAccounts)
{
    Account a = oauth("a@example.com", access_expiring_in(3600, "stored"));
    Account stranger = oauth("stranger@example.com", "x");
    struct Case {
        std::string name;
        std::string file;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"newer", codex_auth(a, access_expiring_in(7200, "n"), "r-new"), true},
        {"older", codex_auth(a, access_expiring_in(60, "o"), "r-old"), false},
        {"same", codex_auth(a, a.tokens->access_token, *a.tokens->refresh_token), false},
        {"file-access-undecodable", codex_auth(a, "opaque", "r-new"), false},
        {"file-access-without-exp", codex_auth(a, make_jwt({{"sub", "x"}}), "r-new"), false},
        {"unknown-account", codex_auth(stranger, access_expiring_in(7200), "r"), false},
        {"not-json", "{\"tokens\": ", false},
        {"api-key-file", R"({"OPENAI_API_KEY":"sk-x","auth_mode":"apikey"})", false},
        {"bad-id-token", R"({"tokens":{"id_token":"nodot","access_token":"a","refresh_token":"r"}})", false},
    };
    // Each case resets the store to a. A true result, a non-empty stderr notice and a change to
    // a's tokens must all agree.
    for (const auto& c : cases) {
        store.accounts = {a};
        write_text(codex() / "auth.json", c.file);
        testing::internal::CaptureStderr();
        bool taken = account::sync_tokens_from_home(store, codex());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(!err.empty(), c.taken) << c.name;
        EXPECT_EQ(store.accounts[0].tokens != a.tokens, c.taken) << c.name;
    }

    // A stored access token that cannot be decoded gives way to a decodable one.
    Account broken = a;
    // A stored access token that cannot be decoded loses to a decodable one, even one expiring in
    // only 60 seconds.
    broken.tokens->access_token = "opaque";
    store.accounts = {broken};
    write_text(codex() / "auth.json", codex_auth(a, access_expiring_in(60), "r-new"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(account::sync_tokens_from_home(store, codex()));
    testing::internal::GetCapturedStderr();

    // No file at all: nothing to do.
    fs::remove(codex() / "auth.json");
    // With no auth.json the sync returns false without throwing.
    EXPECT_FALSE(account::sync_tokens_from_home(store, codex()));
}

// A set issued later is newer even when its access token expires sooner: the
// older set's refresh token may already be spent.
TEST_F(Switching, NewerMeansIssuedLaterNotLongerLived)
{
    int64_t now = clock::now_seconds();
    // Stored set: iat now-1000, exp now+85400. "later": iat now, exp now+600, so it is newer
    // despite expiring sooner. "earlier": iat now-2000, so it is older. "same": iat now-1000, a
    // tie, so it is not newer.
    auto issued = [&](int64_t iat, int64_t lifetime, const std::string& salt) {
        return make_jwt({{"iat", now + iat}, {"exp", now + iat + lifetime}, {"jti", salt}});
    };
    Account a = oauth("a@example.com", issued(-1000, 86400, "stored"));
    struct Case {
        std::string name;
        std::string access;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"issued-later-shorter-lived", issued(0, 600, "later"), true},
        {"issued-earlier-longer-lived", issued(-2000, 7 * 86400, "earlier"), false},
        {"same-issue-time-longer-lived", issued(-1000, 7 * 86400, "same"), false},
    };
    for (const auto& c : cases) {
        // Taken from the home when newer,
        store.accounts = {a};
        write_text(codex() / "auth.json", codex_auth(a, c.access, "r-" + c.name));
        test::Captured taken = test::capture_output(
            [&] { EXPECT_EQ(account::sync_tokens_from_home(store, codex()), c.newer) << c.name; });
        // and the stored set written over the home's only when the home's is older.
        Account holder = a;
        holder.tokens->access_token = c.access;
        write_text(codex() / "auth.json", codex_auth(a, a.tokens->access_token, "r-stored"));
        test::Captured written = test::capture_output(
            [&] { EXPECT_EQ(account::write_back_tokens(codex(), holder), c.newer) << c.name; });
    }

    // Without iat, last_refresh tells when the home's set was issued; the
    // stored set then has no issue time and expiry decides.
    Account plain = oauth("a@example.com", access_expiring_in(3600, "plain"));
    store.accounts = {plain};
    // Neither access token here has an iat. The stored set lives 3600 seconds, the home's 600, so
    // expiry decides and the home's set is not taken.
    write_text(codex() / "auth.json", codex_auth(plain, access_expiring_in(600, "short"), "r-short"));
    test::Captured c = test::capture_output([&] { EXPECT_FALSE(account::sync_tokens_from_home(store, codex())); });
}

TEST_F(Switching, PrepareWritesTheHomeWithoutChangingTheCurrentAccount)
{
    Account a = oauth("a@example.com", access_expiring_in(3600));
    Account b = oauth("b@example.com", access_expiring_in(3600));
    store.accounts = {a, b};
    store.meta.current_account_id = a.id;
    save();
    fs::path run_home = home() / "run-home";

    testing::internal::CaptureStdout();
    // Preparing b in another home prints nothing on stdout and returns the matched email. It
    // writes b's tokens there and bumps b's last_used_at, but leaves a as the current account.
    std::string email = account::prepare_account_in_home(codex(), run_home, "b@");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(email, "b@example.com");
    EXPECT_EQ(auth_tokens(run_home).at("access_token"), b.tokens->access_token);
    Store saved = load();
    EXPECT_EQ(saved.meta.current_account_id, a.id);
    EXPECT_GE(saved.account_by_id(b.id)->last_used_at, clock::now_seconds() - 5);

    EXPECT_EQ(error_chain([&] { account::prepare_account_in_home(codex(), run_home, "zzz"); }),
              std::vector<std::string>{"账号不存在: zzz"});
}

TEST_F(Switching, ImportAndLoginWithSwitchKeepRotatedTokensToo)
{
    Account a = oauth("a@example.com", access_expiring_in(600, "stored"));
    Account b = oauth("b@example.com", access_expiring_in(3600));
    store.accounts = {a};
    save();
    std::string rotated = access_expiring_in(864000, "rotated");
    write_text(codex() / "auth.json", codex_auth(a, rotated, "refresh-rotated"));
    fs::path other = home() / "b-auth.json";
    write_text(other, codex_auth(b, b.tokens->access_token, "refresh-b"));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The last argument asks the import to switch to b. Before b's tokens overwrite the home, a's
    // rotated tokens are synced into the store, as the stderr notice and a's stored refresh token
    // show.
    account::import_auth(context(), other, std::nullopt, true);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("同步账号 " + a.id), std::string::npos);
    Store saved = load();
    EXPECT_EQ(saved.account_by_id(a.id)->tokens->refresh_token, "refresh-rotated");
    EXPECT_EQ(saved.meta.current_account_id, b.id);

    // Codex rotates B's tokens next; a new login of A with --switch keeps them.
    std::string b_rotated = access_expiring_in(864000, "b-rotated");
    write_text(codex() / "auth.json", codex_auth(b, b_rotated, "refresh-b-rotated"));
    testing::internal::CaptureStderr();
    // Logging in a again with switch set must first take the rotated set Codex wrote for b, which
    // the home now holds.
    account::upsert_oauth_tokens(codex(), *a.tokens, std::nullopt, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("同步账号 " + b.id), std::string::npos);
    EXPECT_EQ(load().account_by_id(b.id)->tokens->refresh_token, "refresh-b-rotated");
}
