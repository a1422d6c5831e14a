// Codex homes that keep their login in the desktop keyring, against a real
// Secret Service (a private bus and gnome-keyring per test): the item is read
// and written as Codex does, auth.json follows Codex's fallback rules, and a
// keyring that cannot take the login changes nothing.
#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/keyring.hpp"
#include "support/mock_provider.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// A JWT access token with subject name and exp claim at the given Unix time; the tests set expiry
// only through exp.
std::string access_until(const std::string& name, int64_t exp)
{
    return make_jwt({{"sub", name}, {"exp", exp}});
}

Account oauth(const std::string& email, const std::string& access, const std::string& refresh)
{
    // The id token carries the email and account id, so a written login is expected to have
    // account_id "acc-" + email.
    Tokens t{make_jwt({{"email", email}, {"https://api.openai.com/auth", {{"account_id", "acc-" + email}}}}), access,
             refresh};
    return account::oauth_account(t, std::nullopt);
}

// A ChatGPT login's size: its tokens run to several KB.
std::string padding(size_t n)
{
    // Stretches alice's access token past 3000 bytes, so the keyring item holds a login of real
    // size.
    return std::string(n, 'p');
}

class KeyringE2e : public testing::Test {
protected:
    PrivateKeyring keyring;
    Sandbox sb;
    MockProvider mock;
    // Two hours ahead, so these tokens are far from expiry; the renewal test builds one that
    // expires in 60 seconds.
    const int64_t later = clock::now_seconds() + 7200;
    Account alice = oauth("alice@example.com", access_until("alice" + padding(3000), later), "refresh-alice");
    Account bob = oauth("bob@example.com", access_until("bob", later), "refresh-bob");
    // An API-key account with no endpoint or alias; its login is stored as OPENAI_API_KEY.
    Account key = account::api_key_account("sk-test-123", std::nullopt, {});

    void SetUp() override
    {
        // Each test starts its own keyring service for the sandbox before any command runs, and
        // both token endpoints go to the mock provider.
        keyring.serve(sb);
        sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
        sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
    }
    // Writes the store directly; each name in homes becomes a managed home at sb.home()/name.
    void save(const std::vector<Account>& accounts, const std::vector<std::string>& homes = {})
    {
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = accounts;
        for (const std::string& name : homes) store.homes.push_back({name, (sb.home() / name).string(), std::nullopt});
        store.save(sb.codex_home());
    }
    void set_store(const fs::path& home, const std::string& mode)
    {
        // Overwrites config.toml with only this setting, so anything an earlier step wrote there
        // is discarded.
        write_text(home / "config.toml", "cli_auth_credentials_store = \"" + mode + "\"\n");
    }
    // Items are looked up by the keyring account name that codex_keyring_account derives from the
    // home's path.
    std::vector<KeyringEntry> items(const fs::path& home) const { return keyring.items(codex_keyring_account(home)); }
    // The one item's login; fails the test when there is not exactly one.
    nlohmann::json item_login(const fs::path& home) const
    {
        auto found = items(home);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " items for " << home;
            // Returns JSON null after recording the failure, so the test goes on and the
            // comparison that follows fails as well.
            return nullptr;
        }
        return nlohmann::json::parse(found.front().secret);
    }
    // Empty when the store has no current account.
    std::string current() const { return Store::load(sb.codex_home()).meta.current_account_id.value_or(""); }
};

}  // namespace

TEST_F(KeyringE2e, SwitchPutsEachAccountIntoTheOneItem)
{
    save({alice, bob, key});
    set_store(sb.codex_home(), "keyring");
    // Codex ignores auth.json in this mode and deletes it on its next save.
    write_text(sb.codex_home() / "auth.json", "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-stale\"}");

    // Cycles through both OAuth accounts, the API key and back to alice, so the one item is
    // overwritten each time and never added to.
    for (const Account* to : {&alice, &bob, &key, &alice}) {
        RunResult r = sb.run({"switch", to->id});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "已切换 Codex 账号: " + to->id + "\n");
        // auth.json must stay gone after every switch, not only the first.
        EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json")) << to->id;

        auto found = items(sb.codex_home());
        ASSERT_EQ(found.size(), 1u) << to->id;
        const std::string account = codex_keyring_account(sb.codex_home());
        // Label and attributes must match the expected Codex format for this home.
        EXPECT_EQ(found[0].label, account + "@Codex Auth:default (keyring v3.6.3)");
        EXPECT_EQ(found[0].attributes, codex_item_attributes(sb.codex_home()));
        // Compact JSON, as Codex writes it, and whole however long.
        EXPECT_EQ(found[0].secret.find('\n'), std::string::npos);
        auto login = nlohmann::json::parse(found[0].secret);
        if (to->auth_mode == AuthMode::ApiKey) {
            // An API-key login is compared byte for byte, which fixes both key order and compact
            // form.
            EXPECT_EQ(found[0].secret, R"({"OPENAI_API_KEY":"sk-test-123","auth_mode":"apikey"})");
        } else {
            EXPECT_EQ(login["tokens"]["access_token"], to->tokens->access_token);
            EXPECT_EQ(login["tokens"]["refresh_token"], to->tokens->refresh_token);
            EXPECT_EQ(login["tokens"]["account_id"], "acc-" + to->email);
        }
        EXPECT_EQ(current(), to->id);
    }
    // The stale file was kept aside, not lost.
    EXPECT_TRUE(fs::exists(sb.codex_home() / "ovik-backups"));

    RunResult doctor = sb.run({"doctor"});
    const std::string account = codex_keyring_account(sb.codex_home());
    // doctor names the item by its account and the saved account by email, and must not print the
    // refresh token.
    EXPECT_NE(doctor.out.find("ok    credentials (default): keyring: keyring item " + account + "\n"),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("ok    keyring item (default): holds the saved account alice@example.com"),
              std::string::npos)
        << doctor.out;
    EXPECT_EQ(doctor.out.find("refresh-alice"), std::string::npos) << "a secret was printed";
}

TEST_F(KeyringE2e, AutoUsesTheKeyringWhenItAnswersAndAuthJsonWhenNot)
{
    save({alice, bob});
    set_store(sb.codex_home(), "auto");
    write_text(sb.codex_home() / "auth.json", "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-stale\"}");

    RunResult r = sb.run({"switch", alice.id});
    ASSERT_EQ(r.status, 0) << r.err;
    // In auto mode with a working keyring the switch goes to the keyring and prints nothing on
    // stderr.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(item_login(sb.codex_home())["tokens"]["access_token"], alice.tokens->access_token);
    // Left behind, it would be loaded whenever the keyring fails.
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));

    // No session bus: Codex falls back to auth.json, and so does the switch.
    Sandbox& no_bus = sb;
    // no_bus is the same sandbox under another name; a bus address at a socket that does not exist
    // makes the keyring unreachable for this run and every later one.
    no_bus.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (sb.home() / "no-bus").string();
    r = no_bus.run({"switch", bob.id});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fallback is announced on stderr for this home, and the login lands in auth.json with
    // mode 0600.
    EXPECT_NE(r.err.find("提示: " + sb.codex_home().string() + " 的系统钥匙环不可用 ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("已按 Codex 的做法把登录写入 auth.json。\n"), std::string::npos) << r.err;
    auto file = nlohmann::json::parse(read_text(sb.codex_home() / "auth.json"));
    EXPECT_EQ(file["tokens"]["access_token"], bob.tokens->access_token);
    EXPECT_EQ(file_mode(sb.codex_home() / "auth.json"), 0600u);
    EXPECT_EQ(current(), bob.id);

    RunResult doctor = no_bus.run({"doctor"});
    // doctor reports the fallback as a warning, not a failure, and then checks auth.json.
    EXPECT_NE(doctor.out.find("warn  credentials (default): auto, auth.json in effect: the keyring cannot be asked: "),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("ok    auth.json (default): holds the saved account bob@example.com"), std::string::npos)
        << doctor.out;
}

TEST_F(KeyringE2e, ImportTakesTheLoginFromTheItem)
{
    set_store(sb.codex_home(), "keyring");
    // Codex also reads pretty JSON and a login without auth_mode.
    nlohmann::json login = {{"OPENAI_API_KEY", nullptr},
                            {"tokens",
                             {{"id_token", alice.tokens->id_token},
                              {"access_token", alice.tokens->access_token},
                              {"refresh_token", "refresh-alice"},
                              {"account_id", "acc-alice@example.com"}}}};
    const std::string account = codex_keyring_account(sb.codex_home());
    // The item is written from the test with only the three matching attributes, not by the
    // binary.
    keyring.add({{"service", "Codex Auth"}, {"username", account}, {"target", "default"}}, login.dump(2));

    RunResult r = sb.run({"import"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "已导入账号: alice@example.com (" + alice.id + ")\n");
    Store store = Store::load(sb.codex_home());
    ASSERT_NE(store.account_by_id(alice.id), nullptr);
    EXPECT_EQ(store.account_by_id(alice.id)->tokens->access_token, alice.tokens->access_token);

    // An empty keyring is named, not mistaken for a missing auth.json.
    Sandbox empty;
    // A second sandbox on the same keyring service with no item for its home, so import must fail
    // and name the keyring account.
    keyring.serve(empty);
    set_store(empty.codex_home(), "keyring");
    r = empty.run({"import"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("中没有 Codex 登录 (cli_auth_credentials_store = \"keyring\"，钥匙环账号 " +
                         codex_keyring_account(empty.codex_home()) + ")"),
              std::string::npos)
        << r.err;
}

TEST_F(KeyringE2e, RenewedTokensReachKeyringAndFileHomesHoldingTheAccount)
{
    const std::string renewed = access_until("alice-new", later + 100);
    // The mock answers one refresh with a new access and refresh token; the account that expires
    // in 60 seconds is the one renewed.
    mock.push_token_reply(
        {200, nlohmann::json{{"access_token", renewed}, {"refresh_token", "refresh-alice-2"}}.dump()});
    Account expiring = oauth("alice@example.com", access_until("alice-old", clock::now_seconds() + 60),
                             "refresh-alice");
    // Three managed homes: keyed keeps its login in the keyring, filed keeps it in auth.json, and
    // target receives the switch.
    save({expiring, bob}, {"keyed", "filed", "target"});
    const fs::path keyed = sb.home() / "keyed", filed = sb.home() / "filed";
    set_store(keyed, "keyring");
    // As Codex leaves it after a login (the keyring is never touched from this process).
    keyring.add(codex_item_attributes(keyed), codex::auth_json_text(expiring));
    account::write_account_into_home(filed, expiring);
    ASSERT_EQ(item_login(keyed)["tokens"]["access_token"], expiring.tokens->access_token);

    // The switch renews the set, then hands it to every home holding the older one.
    RunResult r = sb.run({"switch", expiring.id, "--codex-home", (sb.home() / "target").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto login = item_login(keyed);
    EXPECT_EQ(login["tokens"]["access_token"], renewed);
    EXPECT_EQ(login["tokens"]["refresh_token"], "refresh-alice-2");
    // Writing the renewed set into keyed must not create auth.json there.
    EXPECT_FALSE(fs::exists(keyed / "auth.json"));
    EXPECT_EQ(nlohmann::json::parse(read_text(filed / "auth.json"))["tokens"]["access_token"], renewed);
    // The notice names the keyring item it updated by that item's account.
    EXPECT_NE(
        r.err.find("提示: 已将账号 " + expiring.id + " 的最新 token 写入 钥匙环条目 " + codex_keyring_account(keyed)),
        std::string::npos)
        << r.err;

    // Codex rotates the item in place; the next command takes the newer set back.
    const std::string rotated = access_until("alice-rotated", later + 200);
    login["tokens"]["access_token"] = rotated;
    // Adding with the same attributes and label replaces the item's secret, as Codex's own
    // rotation does.
    keyring.add(codex_item_attributes(keyed), login.dump(), items(keyed).front().label);
    r = sb.run({"switch", bob.id});
    ASSERT_EQ(r.status, 0) << r.err;
    // Switching to bob reads the rotated token back into the store under alice's account.
    EXPECT_EQ(Store::load(sb.codex_home()).account_by_id(expiring.id)->tokens->access_token, rotated);
}

TEST_F(KeyringE2e, LockedKeyringRefusesInKeyringModeAndFallsBackInAuto)
{
    save({alice, bob});
    set_store(sb.codex_home(), "keyring");
    ASSERT_EQ(sb.run({"switch", alice.id}).status, 0);
    // Locks the keyring after the first switch, so the item exists but cannot be read or written.
    keyring.lock();
    const std::string store_before = read_text(sb.codex_home() / "ovik.toml");

    RunResult r = sb.run({"switch", bob.id});
    // In keyring mode the refusal leaves no auth.json, an unchanged store and alice still current.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("钥匙环已锁定，请先解锁"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));
    EXPECT_EQ(read_text(sb.codex_home() / "ovik.toml"), store_before);
    EXPECT_EQ(current(), alice.id);

    // The keyring stays locked; in auto mode the same switch falls back to auth.json and prints a
    // notice.
    set_store(sb.codex_home(), "auto");
    r = sb.run({"switch", bob.id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("的系统钥匙环不可用 ("), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_text(sb.codex_home() / "auth.json"))["tokens"]["access_token"],
              bob.tokens->access_token);
}

TEST_F(KeyringE2e, TwoMatchingItemsAreRefusedAsCodexRefusesThem)
{
    save({alice, bob});
    set_store(sb.codex_home(), "keyring");
    const std::string account = codex_keyring_account(sb.codex_home());
    // Two items share service, username and target and differ only by application, so both match
    // the lookup.
    for (const char* application : {"rust-keyring", "other"})
        keyring.add(
            {{"service", "Codex Auth"}, {"username", account}, {"target", "default"}, {"application", application}},
            R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-one"})");

    RunResult r = sb.run({"switch", alice.id});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("有 2 个匹配的条目，Codex 拒绝两个匹配的条目"), std::string::npos) << r.err;
    auto found = items(sb.codex_home());
    ASSERT_EQ(found.size(), 2u);
    // The refused switch rewrites neither item.
    for (const KeyringEntry& item : found) EXPECT_NE(item.secret.find("sk-one"), std::string::npos);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));

    RunResult doctor = sb.run({"doctor"});
    // doctor exits 1 on this failure and, as elsewhere, must not print the secret.
    EXPECT_EQ(doctor.status, 1);
    EXPECT_NE(doctor.out.find("fail  credentials (default): keyring: 2 items match " + account +
                              "; Codex refuses two matching items"),
              std::string::npos)
        << doctor.out;
    EXPECT_EQ(doctor.out.find("sk-one"), std::string::npos) << "a secret was printed";
}

TEST_F(KeyringE2e, AManagedHomeGetsItsAccountInItsOwnItem)
{
    save({alice, bob});
    set_store(sb.codex_home(), "keyring");
    ASSERT_EQ(sb.run({"switch", alice.id}).status, 0);
    const fs::path side = sb.home() / "side";
    set_store(side, "keyring");

    // side's config is already in keyring mode before home create writes bob there.
    RunResult r = sb.run({"home", "create", "side", "--path", side.string(), "--account", bob.id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item_login(side)["tokens"]["access_token"], bob.tokens->access_token);
    EXPECT_FALSE(fs::exists(side / "auth.json"));
    // Each home has an item of its own: the default one still holds alice.
    EXPECT_EQ(item_login(sb.codex_home())["tokens"]["access_token"], alice.tokens->access_token);
}

TEST_F(KeyringE2e, RunLendsTheItemForTheCommandAndPutsItBack)
{
    save({alice, bob});
    set_store(sb.codex_home(), "keyring");
    ASSERT_EQ(sb.run({"switch", alice.id}).status, 0);

    // What Codex would load while the command runs.
    const std::string account = codex_keyring_account(sb.codex_home());
    // secret-tool prints the item's secret while the command runs; it must show bob's refresh
    // token and not alice's.
    RunResult r = sb.run(
        {"run", "--account", bob.id, "--", "secret-tool", "lookup", "service", "Codex Auth", "username", account});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(*bob.tokens->refresh_token), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(*alice.tokens->refresh_token), std::string::npos) << r.out;

    // Once the command ends, the item holds alice again and no auth.json has appeared.
    EXPECT_EQ(item_login(sb.codex_home())["tokens"]["access_token"], alice.tokens->access_token);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));
}

TEST_F(KeyringE2e, ASymlinkedHomeIsFiledUnderItsRealPath)
{
    save({alice});
    const fs::path real = sb.home() / "real-codex", link = sb.home() / "linked-codex";
    fs::create_directories(real);
    // The link points at the real folder; only the real folder's config is set to keyring mode.
    fs::create_directory_symlink(real, link);
    set_store(real, "keyring");

    RunResult r = sb.run({"switch", alice.id, "--codex-home", link.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item_login(real)["tokens"]["access_token"], alice.tokens->access_token);
    // The keyring account is the same whichever path names the home.
    EXPECT_EQ(codex_keyring_account(link), codex_keyring_account(real));
    // An account name built the same way from the link's own path; no item may exist under it.
    const std::string link_hash = "cli|" + crypto::sha256_hex(link.string()).substr(0, 16);
    EXPECT_TRUE(keyring.items(link_hash).empty());
}
