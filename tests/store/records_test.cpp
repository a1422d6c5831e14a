/*
 * Checks the JSON and TOML forms of account records and of the sync and server documents. Each
 * record is built in memory, written out, read back and compared for equality with the original.
 * The tests also pin the key order of account JSON and keep an absent removal list apart from an
 * empty one. They check that a missing or mistyped member is reported, and that quota window
 * lengths default for documents written without them, with no window stored as 0 in TOML and null
 * in JSON.
 */
#include "store/records.hpp"

#include "support/errors.hpp"

#include <gtest/gtest.h>

using namespace ovik;

namespace {

// Each field gets its own small value and one quota slot is left nullopt. A round trip that drops
// or swaps a field then breaks the equality.
Account sample()
{
    Account a;
    a.id = "oauth_0123456789abcdef";
    a.email = "a@example.com";
    a.alias = "w";
    a.tokens = Tokens{"i", "a", "r"};
    a.quota = Quota{1, 2, 3, std::nullopt, 5};
    a.created_at = 1;
    a.updated_at = 2;
    a.last_used_at = 3;
    a.requires_reauth = true;
    return a;
}

// Dumping to text and parsing it as plain nlohmann::json makes the readers work on the text as
// written, not on the ojson value the writer built.
nlohmann::json reparsed(const ojson& j)
{
    return nlohmann::json::parse(j.dump());
}

}  // namespace

TEST(Records, AccountJsonHasEveryKeyInOrderAndRoundTrips)
{
    Account api;
    api.id = "apikey_1";
    api.email = "apikey";
    api.auth_mode = AuthMode::ApiKey;
    api.openai_api_key = "sk-x";
    ojson j = account_to_json(api);
    std::vector<std::string> keys;
    // Collecting the keys in iteration order makes the next check compare their order as well as
    // their names. An unset field still has its key, as the null tokens show.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "auth_mode", "alias", "model", "reasoning_effort",
                                              "api_provider_name", "plan_type", "account_id", "organization_id",
                                              "tokens", "openai_api_key", "api_base_url", "quota", "fingerprint_id",
                                              "created_at", "updated_at", "last_used_at", "requires_reauth"}));
    EXPECT_TRUE(j["tokens"].is_null());
    EXPECT_EQ(j["auth_mode"], "api_key");
    // Both an account left mostly at its defaults and the fully set sample must come back equal.
    for (const Account& a : {api, sample()}) EXPECT_EQ(account_from_json(reparsed(account_to_json(a))), a);
}

TEST(Records, SyncAndServerDocumentsRoundTrip)
{
    AccountSyncState state{7, 1700000000, {sample()}};
    EXPECT_EQ(sync_state_from_json(reparsed(sync_state_to_json(state))), state);
    EXPECT_EQ(sync_state_from_toml(sync_state_to_toml(state)), state);
    // An empty state written out, and a wholly empty TOML text, both read back as the default
    // state.
    EXPECT_EQ(sync_state_from_toml(sync_state_to_toml(AccountSyncState{})), AccountSyncState{});
    EXPECT_EQ(sync_state_from_toml(""), AccountSyncState{});
    // Removals, and their absence (a document of an older version) apart from an empty list.
    for (const auto& removals : {std::optional<std::vector<Removal>>{{{"oauth_gone", 1700000000}, {"apikey_gone", 5}}},
                                 std::optional<std::vector<Removal>>{std::vector<Removal>{}}}) {
        // The fourth member carries the removals, so each pass writes one of the two present
        // forms.
        AccountSyncState with{8, 1700000001, {sample()}, removals};
        EXPECT_EQ(sync_state_from_json(reparsed(sync_state_to_json(with))), with);
        EXPECT_EQ(sync_state_from_toml(sync_state_to_toml(with)), with);
    }
    // A JSON document holding only a revision reads back with no removal list at all, not an empty
    // one.
    EXPECT_EQ(sync_state_from_json(nlohmann::json{{"revision", 1}}).removals, std::nullopt);

    // One user and two sessions, so a list that is cut short or reordered on the way back breaks
    // the equality.
    ServerConfig config{{{"bob", "s", "h", 1}}, {{"bob", "t", 2}, {"amy", "u", 3}}};
    EXPECT_EQ(server_config_from_toml(server_config_to_toml(config)), config);
    EXPECT_EQ(server_config_from_toml(server_config_to_toml(ServerConfig{})), ServerConfig{});
}

TEST(Records, BadJsonNamesTheMember)
{
    nlohmann::json j = reparsed(account_to_json(sample()));
    j.erase("last_used_at");
    // Once a required member is erased, reading throws, and the first message of the error chain
    // must name that member.
    std::string message = test::error_chain([&] { account_from_json(j); }).at(0);
    EXPECT_NE(message.find("last_used_at"), std::string::npos) << message;
    j = reparsed(account_to_json(sample()));
    // An auth_mode string outside the known set is rejected rather than mapped to a default.
    j["auth_mode"] = "token";
    EXPECT_THROW(account_from_json(j), Error);
}

TEST(Records, QuotaWindowLengths)
{
    // Written before lengths were kept: both windows, at their usual lengths, as they were shown.
    const std::string old_toml =
        "[[accounts]]\nid = \"a\"\nemail = \"e\"\nauth_mode = \"oauth\"\n"
        "quota = { primary_remaining_percent = 40, secondary_remaining_percent = 3, updated_at = 1 }\n"
        "created_at = 1\nupdated_at = 1\nlast_used_at = 1\n";
    // The quota written without window lengths reads back with the five-hour and week lengths
    // filled in.
    const Quota old = *sync_state_from_toml(old_toml).accounts.at(0).quota;
    EXPECT_EQ(old.primary_window_seconds, kFiveHourWindowSeconds);
    EXPECT_EQ(old.secondary_window_seconds, kWeekWindowSeconds);
    nlohmann::json old_json = {
        {"primary_remaining_percent", 40}, {"secondary_remaining_percent", 3}, {"updated_at", 1}};
    nlohmann::json account = reparsed(account_to_json(sample()));
    // The same old quota given as JSON must read back to exactly the value that TOML gave.
    account["quota"] = old_json;
    EXPECT_EQ(account_from_json(account).quota, old);

    // A slot without a window: 0 in TOML (which has no null), null in JSON.
    Account a = sample();
    a.quota->primary_window_seconds.reset();
    // A length that is neither default nor absent makes the writer emit both window keys.
    a.quota->secondary_window_seconds = 2628000;
    std::string toml = sync_state_to_toml(AccountSyncState{1, 1, {a}});
    EXPECT_NE(toml.find("updated_at = 5, primary_window_seconds = 0, secondary_window_seconds = 2628000 }"),
              std::string::npos)
        << toml;
    EXPECT_EQ(sync_state_from_toml(toml).accounts.at(0), a);
    ojson j = account_to_json(a);
    EXPECT_TRUE(j["quota"]["primary_window_seconds"].is_null());
    EXPECT_EQ(j["quota"]["secondary_window_seconds"], 2628000);
    EXPECT_EQ(account_from_json(reparsed(j)), a);
    // This account still holds the old JSON quota, so the check concerns only the 0 read as an
    // absent window.
    account["quota"]["primary_window_seconds"] = 0;  // 0 is no window in JSON too
    EXPECT_EQ(account_from_json(account).quota->primary_window_seconds, std::nullopt);
}
