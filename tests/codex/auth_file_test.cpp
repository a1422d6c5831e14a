/*
 * Checks the auth.json layer end to end. parse_auth_json turns text into a CodexAuthFile, and
 * is_api_key_mode, extract_api_key and api_base_url answer questions about that file.
 * auth_json_text serialises an Account, and write_account_to_auth puts that text on disk after
 * backing up any earlier file. read_auth_file wraps the parse in an error chain that names the
 * path. The helpers build minimal accounts so that each test varies only the fields it checks.
 */
#include "codex/auth_file.hpp"

#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::codex;
using ovik::test::error_chain;
using ovik::test::read_text;
using ovik::test::TempDir;
using ovik::test::write_text;

namespace {

// Builds an API-key account whose key may be nullopt, so tests can reach both the written shape
// and the refusal to write an account without a key.
Account api_account(std::optional<std::string> key)
{
    Account a;
    a.id = "apikey_0123456789abcdef";
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = std::move(key);
    return a;
}

// Builds an OAuth account where tokens or account_id may be nullopt, to produce null fields in the
// output and the refusal when tokens are missing.
Account oauth_with(std::optional<Tokens> tokens, std::optional<std::string> account_id)
{
    Account a;
    a.id = "oauth_0123456789abcdef";
    a.auth_mode = AuthMode::OAuth;
    a.tokens = std::move(tokens);
    a.account_id = std::move(account_id);
    return a;
}

size_t backup_count(const fs::path& home)
{
    // Returns zero when the backup folder was never created, so a first write with nothing to back
    // up counts as zero instead of failing on the iterator.
    if (!fs::exists(home / "ovik-backups")) return 0;
    return std::distance(fs::directory_iterator(home / "ovik-backups"), fs::directory_iterator());
}

}  // namespace

TEST(AuthFile, ApiKeyModeRules)
{
    struct Case {
        const char* json;
        bool api_mode;
        std::optional<std::string> key;
    };
    // Each row gives the expected mode and key. The key is trimmed, so row two yields sk-1. A
    // blank or non-string key (42) yields nullopt without throwing. auth_mode is matched
    // regardless of case. A key without tokens counts as API-key mode. Tokens turn the mode off
    // even when a key is present, but extract_api_key still returns that key.
    const Case cases[] = {
        {R"({"auth_mode":"ApiKey"})", true, std::nullopt},
        {R"({"auth_mode":"APIKEY","OPENAI_API_KEY":"  sk-1 "})", true, "sk-1"},
        {R"({"OPENAI_API_KEY":"sk-2"})", true, "sk-2"},
        {R"({"OPENAI_API_KEY":"   "})", false, std::nullopt},
        {R"({"OPENAI_API_KEY":42})", false, std::nullopt},
        {R"({"OPENAI_API_KEY":null,"auth_mode":null})", false, std::nullopt},
        {R"({"OPENAI_API_KEY":"sk-3","tokens":{"id_token":"i","access_token":"a"}})", false, "sk-3"},
        {R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"sk-4","tokens":{"id_token":"i","access_token":"a"}})", false,
         "sk-4"},
    };
    for (const Case& c : cases) {
        CodexAuthFile f = parse_auth_json(c.json);
        EXPECT_EQ(is_api_key_mode(f), c.api_mode) << c.json;
        EXPECT_EQ(extract_api_key(f), c.key) << c.json;
    }
}

TEST(AuthFile, BaseUrlUnderAnyOfThreeKeysButOnlyOnce)
{
    for (const char* key : {"apiBaseUrl", "api_base_url", "base_url"}) {
        // The value has a leading space and three trailing slashes, and both are stripped, so each
        // spelling of the key yields the same URL without a trailing slash.
        auto f = parse_auth_json(std::string(R"({")") + key + R"(":" https://x.example/v1/// "})");
        EXPECT_EQ(api_base_url(f), "https://x.example/v1") << key;
    }
    // A blank value counts as absent. A lone slash is not blank, so it is kept and loses its
    // slash, leaving an empty string that is still reported.
    EXPECT_EQ(api_base_url(parse_auth_json(R"({"base_url":"   "})")), std::nullopt);
    EXPECT_EQ(api_base_url(parse_auth_json(R"({"base_url":"/"})")), "");
    EXPECT_EQ(api_base_url(parse_auth_json(R"({"base_url":null})")), std::nullopt);

    // Each document names the base URL twice: under two spellings (even when one value is null),
    // or by repeating one key with the same value. Every one must throw with base_url in the
    // message instead of picking one value.
    for (const char* doc : {R"({"api_base_url":"a","base_url":"b"})", R"({"apiBaseUrl":"a","base_url":null})",
                            R"({"base_url":"a","base_url":"a"})"}) {
        try {
            parse_auth_json(doc);
            ADD_FAILURE() << doc;
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("base_url"), std::string::npos) << e.message();
        }
    }
}

TEST(AuthFile, RejectsWrongShapes)
{
    // Each document is malformed in a way the parser must refuse: not JSON, not an object, a wrong
    // value type, tokens lacking id_token or access_token, a non-string refresh_token, or a
    // duplicated token member.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"auth_mode":1})",
        R"({"base_url":5})",
        R"({"tokens":"x"})",
        R"({"tokens":{"access_token":"a"}})",
        R"({"tokens":{"id_token":"i"}})",
        R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":3}})",
        R"({"tokens":{"id_token":"i","access_token":"a","id_token":"j"}})",
    };
    for (const char* doc : bad) EXPECT_THROW(parse_auth_json(doc), Error) << doc;

    // Unknown members and extra token members are ignored.
    auto f = parse_auth_json(
        R"({"last_refresh":"x","tokens":{"id_token":"i","access_token":"a","account_id":"acc","extra":1}})");
    ASSERT_TRUE(f.tokens);
    EXPECT_EQ(f.tokens->account_id, "acc");
    // auth_tokens_to_store keeps the id, access and refresh tokens only. account_id stays on the
    // parsed tokens, and the absent refresh_token becomes nullopt.
    EXPECT_EQ(auth_tokens_to_store(*f.tokens), (Tokens{"i", "a", std::nullopt}));
}

TEST(AuthFile, ReadErrorsNameThePathAndLeaveTheFile)
{
    TempDir dir;
    fs::path path = dir.path() / "auth.json";
    // error_chain gathers the message of the thrown error and each cause, outermost first. A
    // missing file gives the path-naming message plus one cause.
    auto missing = error_chain([&] { read_auth_file(path); });
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0], "读取 auth.json 失败: " + path.string());

    write_text(path, R"({"tokens":{"id_token":"i"}})");
    auto malformed = error_chain([&] { read_auth_file(path); });
    ASSERT_EQ(malformed.size(), 2u);
    EXPECT_EQ(malformed[0], "解析 auth.json 失败: " + path.string());
    EXPECT_NE(malformed[1].find("access_token"), std::string::npos);
    // A failed parse leaves the file byte for byte as it was.
    EXPECT_EQ(read_text(path), R"({"tokens":{"id_token":"i"}})");

    // A cut-off file: the parser's message must not quote the token it stopped in.
    write_text(path, R"({"tokens":{"id_token":"i","access_token":"secret-token-value)");
    auto cut = error_chain([&] { read_auth_file(path); });
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], "解析 auth.json 失败: " + path.string());
    EXPECT_NE(cut[1].find("line 1"), std::string::npos) << cut[1];
    EXPECT_EQ(cut[1].find("secret"), std::string::npos) << cut[1];
}

TEST(AuthFile, WritesTheApiKeyShapeByteForByte)
{
    // Keys are written in sorted order with a two-space indent and no trailing newline. Non-ASCII
    // text stays raw while the quote is escaped, and auth_mode is written in lower case.
    EXPECT_EQ(auth_json_text(api_account("sk-é\"中")),
              "{\n  \"OPENAI_API_KEY\": \"sk-é\\\"中\",\n  \"auth_mode\": \"apikey\"\n}");
}

TEST(AuthFile, WritesTheOAuthShapeWithNullsForMissingParts)
{
    std::string text = auth_json_text(oauth_with(Tokens{"id.tok", "acc.tok", std::nullopt}, std::nullopt));
    // last_refresh depends on the clock, so only its shape is matched: a timestamp ending in
    // +00:00, with an optional fraction of 3, 6 or 9 digits. The key is null for OAuth, and
    // missing account_id and refresh_token are written as null.
    std::regex shape(
        "\\{\n"
        "  \"OPENAI_API_KEY\": null,\n"
        "  \"last_refresh\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.(\\d{3}|\\d{6}|\\d{9}))?\\+00:00\",\n"
        "  \"tokens\": \\{\n"
        "    \"access_token\": \"acc.tok\",\n"
        "    \"account_id\": null,\n"
        "    \"id_token\": \"id.tok\",\n"
        "    \"refresh_token\": null\n"
        "  \\}\n"
        "\\}");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    std::string full = auth_json_text(oauth_with(Tokens{"i", "a", "r"}, "acc-1"));
    EXPECT_NE(full.find("\"account_id\": \"acc-1\""), std::string::npos);
    EXPECT_NE(full.find("\"refresh_token\": \"r\""), std::string::npos);
}

TEST(AuthFile, WriteIsOwnerOnlyBacksUpAndRoundTrips)
{
    TempDir dir;
    fs::path path = dir.path() / "auth.json";
    // The file did not exist yet, so nothing is backed up, and the new file gets owner-only mode
    // 0600.
    write_account_to_auth(path, dir.path(), oauth_with(Tokens{"i", "a", "r"}, "acc"));
    EXPECT_EQ(backup_count(dir.path()), 0u);
    EXPECT_EQ(ovik::test::file_mode(path), 0600u);

    CodexAuthFile back = read_auth_file(path);
    ASSERT_TRUE(back.tokens);
    EXPECT_EQ(auth_tokens_to_store(*back.tokens), (Tokens{"i", "a", "r"}));
    EXPECT_EQ(back.tokens->account_id, "acc");
    EXPECT_FALSE(is_api_key_mode(back));
    EXPECT_NE(read_text(path).back(), '\n');

    std::string before = read_text(path);
    // Overwriting an existing file copies it first, so the single backup holds exactly the OAuth
    // text written above.
    write_account_to_auth(path, dir.path(), api_account("sk-xyz"));
    EXPECT_EQ(backup_count(dir.path()), 1u);
    auto entry = *fs::directory_iterator(dir.path() / "ovik-backups");
    EXPECT_EQ(read_text(entry.path()), before);
    CodexAuthFile api = read_auth_file(path);
    EXPECT_TRUE(is_api_key_mode(api));
    EXPECT_EQ(extract_api_key(api), "sk-xyz");
}

TEST(AuthFile, IncompleteAccountsWriteNothing)
{
    TempDir dir;
    fs::path path = dir.path() / "auth.json";
    // Every refused write below must leave this content intact.
    write_text(path, "old");
    auto no_key = error_chain([&] { write_account_to_auth(path, dir.path(), api_account(std::nullopt)); });
    EXPECT_EQ(no_key, std::vector<std::string>{"API Key 账号缺少 OPENAI_API_KEY"});
    auto no_tokens = error_chain(
        [&] { write_account_to_auth(path, dir.path(), oauth_with(std::nullopt, std::nullopt)); });
    EXPECT_EQ(no_tokens, std::vector<std::string>{"OAuth 账号缺少 tokens"});
    // The byte 0xff is not valid UTF-8, so serialisation fails; only the outermost message is
    // checked.
    auto bad_text = error_chain([&] { write_account_to_auth(path, dir.path(), api_account("sk-\xff")); });
    ASSERT_FALSE(bad_text.empty());
    EXPECT_EQ(bad_text.front(), "序列化 auth.json 失败");
    // All three refusals happen before anything touches disk, so the old text stays and no backup
    // folder appears.
    EXPECT_EQ(read_text(path), "old");
    EXPECT_EQ(backup_count(dir.path()), 0u);
}
