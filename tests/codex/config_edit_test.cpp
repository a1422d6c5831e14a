// config.toml edited in place: exact texts after switches, the shapes that fall
// back to a whole rewrite, and the provider ids that keep sessions resumable.
#include "codex/codex_config.hpp"

#include "codex/config_accounts.hpp"
#include "support/e2e.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::codex;
using ovik::test::read_text;
using ovik::test::TempDir;
using ovik::test::write_text;

namespace {

const std::string kUrl1 = "http://127.0.0.1:8080/v1";
const std::string kUrl2 = "https://proxy.example/v1";

// Repeats the managed id formula so that expected texts can embed the id.
std::string id_of(const std::string& url)
{
    return "ovik_api_" + crypto::sha256_hex(url).substr(0, 12);
}

// The key is derived from the account id so no two accounts share one. The name and model feed the
// managed entry and the top-level model.
Account api_key(std::string id, std::optional<std::string> base_url, std::optional<std::string> name = std::nullopt,
                std::optional<std::string> model = std::nullopt)
{
    Account a;
    a.id = std::move(id);
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = "sk-" + a.id;
    a.api_base_url = std::move(base_url);
    a.api_provider_name = std::move(name);
    a.model = std::move(model);
    return a;
}

Account oauth(std::optional<std::string> model = std::nullopt, std::optional<std::string> effort = std::nullopt)
{
    return test::oauth_with_model(std::move(model), std::move(effort));
}

// The accounts of the document table: two endpoints and an OAuth login.
const Account kLocal = api_key("apikey_local", kUrl1, "Local", "gpt-5.5");
// kProxy has no model, so switching to it keeps the model kLocal wrote. kOAuth brings only a
// reasoning effort.
const Account kProxy = api_key("apikey_proxy", kUrl2, "Proxy");
const Account kOAuth = oauth(std::nullopt, "high");

// Drops an empty model_providers table so that a leftover empty table does not count as a
// difference.
toml::table comparable(toml::table t)
{
    if (const toml::table* p = t["model_providers"].as_table(); p && p->empty()) t.erase("model_providers");
    return t;
}

toml::table parse_body(std::string_view text)
{
    // Strips a leading UTF-8 BOM, since edited texts keep it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return toml::parse(text);
}

// One switch on a text: edited in place, and equal to the whole-table logic.
std::string switched(const std::string& text, const Account& account)
{
    // rewritten must be false for every case here. The parsed result must equal config_for_account
    // applied to the parsed input, so the line-level edit agrees with the table-level rules.
    ConfigUpdate update = updated_config_text(text, "config.toml", account);
    EXPECT_FALSE(update.rewritten) << text;
    EXPECT_EQ(comparable(parse_body(update.text)), comparable(config_for_account(parse_body(text), account)))
        << update.text;
    return update.text;
}

std::string managed_block(const std::string& id, const std::string& name, const std::string& url,
                          const std::string& eol = "\n")
{
    // The entry's four keys come in fixed order, joined by the file's line ending, with no ending
    // after the last key so callers decide the trailing newline.
    return fmt::format(
        "[model_providers.{0}]{3}name = \"{1}\"{3}base_url = \"{2}\"{3}wire_api = \"responses\"{3}"
        "requires_openai_auth = true",
        id, name, url, eol);
}

// Holds the expected text after kLocal, and from that result either after kOAuth or after kProxy.
struct DocumentCase {
    const char* what;
    std::string input;
    std::string after_api;  // kLocal switched in
    std::string after_oauth;  // then kOAuth
    std::string after_other;  // or, after kLocal, kProxy
};

std::vector<DocumentCase> document_cases()
{
    const std::string id1 = id_of(kUrl1), id2 = id_of(kUrl2);
    // These blocks end in a newline, matching files whose last line was terminated.
    const std::string local = managed_block(id1, "Local", kUrl1) + "\n";
    const std::string proxy = managed_block(id2, "Proxy", kUrl2) + "\n";
    std::vector<DocumentCase> cases;

    const std::string settings = R"(# My Codex settings
model = "gpt-5.4"   # the default model
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]   # keep this
)";
    // Only the value of model changes, keeping its inline comment. model_provider goes after the
    // last top-level key, and the managed entry is appended after a blank line. OAuth removes both
    // and adds the effort. kProxy swaps the id and the entry.
    cases.push_back({"comments and an inline comment on model", settings,
                     R"(# My Codex settings
model = "gpt-5.5"   # the default model
approval_policy = "on-request"
model_provider = ")" + id1 +
                         R"("

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]   # keep this

)" + local,
                     R"(# My Codex settings
model = "gpt-5.5"   # the default model
approval_policy = "on-request"
model_reasoning_effort = "high"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]   # keep this
)",
                     R"(# My Codex settings
model = "gpt-5.5"   # the default model
approval_policy = "on-request"
model_provider = ")" + id2 +
                         R"("

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]   # keep this

)" + proxy});

    // The BOM, the CRLF endings and the single-quoted literal are kept, and the managed block uses
    // CRLF too. A line ending is added before the appended block, yet after OAuth the file again
    // ends without one.
    cases.push_back(
        {"BOM, CRLF, literal string, no final newline",
         "\xEF\xBB\xBFmodel = 'o3'\r\n[profiles.fast]\r\nmodel = \"gpt-mini\"",
         "\xEF\xBB\xBFmodel = 'gpt-5.5'\r\nmodel_provider = \"" + id1 +
             "\"\r\n[profiles.fast]\r\nmodel = \"gpt-mini\"\r\n\r\n" + managed_block(id1, "Local", kUrl1, "\r\n"),
         "\xEF\xBB\xBFmodel = 'gpt-5.5'\r\nmodel_reasoning_effort = \"high\"\r\n[profiles.fast]\r\nmodel = "
         "\"gpt-mini\"",
         "\xEF\xBB\xBFmodel = 'gpt-5.5'\r\nmodel_provider = \"" + id2 +
             "\"\r\n[profiles.fast]\r\nmodel = \"gpt-mini\"\r\n\r\n" + managed_block(id2, "Proxy", kUrl2, "\r\n")});

    const std::string tables = "# projects first\n[projects.\"/home/me/code\"]\ntrust_level = \"trusted\"\n";
    // With no top-level keys in the file, the new ones go above the first line, ahead of the
    // comment.
    cases.push_back({"only tables", tables,
                     "model = \"gpt-5.5\"\nmodel_provider = \"" + id1 + "\"\n" + tables + "\n" + local,
                     "model = \"gpt-5.5\"\nmodel_reasoning_effort = \"high\"\n" + tables,
                     "model = \"gpt-5.5\"\nmodel_provider = \"" + id2 + "\"\n" + tables + "\n" + proxy});

    const std::string note = "# only a comment";
    // The keys follow the comment after a newline. The block is appended with no final newline, as
    // the input had none.
    cases.push_back(
        {"a comment without a final newline", note,
         note + "\nmodel = \"gpt-5.5\"\nmodel_provider = \"" + id1 + "\"\n\n" + managed_block(id1, "Local", kUrl1),
         note + "\nmodel = \"gpt-5.5\"\nmodel_reasoning_effort = \"high\"",
         note + "\nmodel = \"gpt-5.5\"\nmodel_provider = \"" + id2 + "\"\n\n" + managed_block(id2, "Proxy", kUrl2)});

    // An empty file gets the keys and the block and ends with a newline.
    cases.push_back({"empty file", "", "model = \"gpt-5.5\"\nmodel_provider = \"" + id1 + "\"\n\n" + local,
                     "model = \"gpt-5.5\"\nmodel_reasoning_effort = \"high\"\n",
                     "model = \"gpt-5.5\"\nmodel_provider = \"" + id2 + "\"\n\n" + proxy});

    // A managed entry in the middle, a user provider beside it, profiles with
    // their own model, multi-line values and Unicode.
    const std::string head = R"(model = "gpt-5.4"
model_provider = "ovik_api_0123456789ab"   # set by ovik
notes = """
first line
[not.a.table]
"""
paths = [
  'C:\Users\名前',   # literal
  "ünïcödé",
]
)";
    const std::string mine = R"(
[model_providers.mine]
name = "Mine"
base_url = "http://localhost:1234/v1"
)";
    const std::string old_entry = R"(
[model_providers.ovik_api_0123456789ab]
name = "Old"
base_url = "http://old.example/v1"
wire_api = "responses"
requires_openai_auth = true
)";
    const std::string profiles = R"(
[profiles.fast]
model = "gpt-mini"   # a profile's model is never touched
model_provider = "mine"
)";
    // The lengths 7 and 21 are those of gpt-5.4 and ovik_api_0123456789ab. The trailing comment on
    // the provider line survives the swap.
    auto head_with = [&](const std::string& provider) {
        std::string h = head;
        h.replace(h.find("gpt-5.4"), 7, "gpt-5.5");
        h.replace(h.find("ovik_api_0123456789ab"), 21, provider);
        return h;
    };
    // For OAuth the whole model_provider line goes, comment included. The effort lands after the
    // last top-level key, the closing bracket of paths.
    std::string oauth_head = head;
    oauth_head.replace(oauth_head.find("gpt-5.4"), 7, "gpt-5.5");
    oauth_head.erase(oauth_head.find("model_provider"), oauth_head.find("notes") - oauth_head.find("model_provider"));
    oauth_head += "model_reasoning_effort = \"high\"\n";
    // The old managed entry between mine and the profile goes with its leading blank line, and the
    // new one is appended at the end. The [not.a.table] line inside the multi-line string must not
    // be taken for a header. The profile keeps its own model and model_provider.
    cases.push_back({"managed entry in the middle", head + mine + old_entry + profiles,
                     head_with(id1) + mine + "\n" + profiles + "\n" + local, oauth_head + mine + "\n" + profiles,
                     head_with(id2) + mine + "\n" + profiles + "\n" + proxy});
    return cases;
}

}  // namespace

TEST(ConfigEdit, DocumentsKeepEveryByteButOwnKeys)
{
    for (const DocumentCase& c : document_cases()) {
        SCOPED_TRACE(c.what);
        // Each later switch starts from the kLocal result.
        std::string api = switched(c.input, kLocal);
        EXPECT_EQ(api, c.after_api);
        EXPECT_EQ(switched(api, kOAuth), c.after_oauth);
        EXPECT_EQ(switched(api, kProxy), c.after_other);
        // Switching again to the same account changes nothing.
        EXPECT_EQ(switched(api, kLocal), api);
    }
}

TEST(ConfigEdit, TenRoundTripsBetweenApiKeyAndOAuth)
{
    // Accounts without model settings: only the provider lines come and go.
    const Account api = api_key("apikey_plain", kUrl1, "Local");
    for (const DocumentCase& c : document_cases()) {
        SCOPED_TRACE(c.what);
        // The managed-entry input is excluded because its old entry is removed on the first
        // switch. For the others, adding and then removing a provider-only account restores the
        // input exactly.
        const std::string without = switched(switched(c.input, api), oauth());
        if (std::string(c.what) != "managed entry in the middle") EXPECT_EQ(without, c.input);
        const std::string with_api = switched(without, api);
        std::string text = without;
        // Ten cycles must reproduce the same two texts, so repeated edits never pile up blank
        // lines or keys.
        for (int i = 0; i < 10; ++i) {
            text = switched(text, api);
            EXPECT_EQ(text, with_api);
            text = switched(text, oauth());
            EXPECT_EQ(text, without);
        }
    }
}

TEST(ConfigEdit, SameEndpointKeepsTheEntryInPlace)
{
    std::string text = switched("model = \"a\"\n", kLocal);
    // The trailing slash normalises away, so the id and the entry's place stay the same and only
    // the name changes.
    std::string other = switched(text, api_key("apikey_other", kUrl1 + "/", "Other"));
    std::string expected = text;
    expected.replace(expected.find("\"Local\""), 7, "\"Other\"");
    EXPECT_EQ(other, expected);

    // A hand-edited entry gets its keys back where they stand.
    std::string edited = "[model_providers." + id_of(kUrl1) + "]  # mine now\nname = \"Local\"\nextra = 1\n" +
                         "model_provider = \"x\"\n";
    // The top-level model_provider already matches, so it stays and model is added after it.
    // Inside the entry, the header comment and the name line stay, the missing keys follow name,
    // and extra and the stray model_provider are dropped.
    std::string fixed = switched("model_provider = \"" + id_of(kUrl1) + "\"\n" + edited, kLocal);
    EXPECT_EQ(fixed, "model_provider = \"" + id_of(kUrl1) + "\"\nmodel = \"gpt-5.5\"\n[model_providers." +
                         id_of(kUrl1) + "]  # mine now\nname = \"Local\"\nbase_url = \"" + kUrl1 +
                         "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n");
}

TEST(ConfigEdit, ProviderIdsFollowTheEndpointOnly)
{
    // Runs one text through all steps. After each step, model_provider and the list of managed
    // entries must match, leaving at most one managed entry beside the untouched user provider.
    struct Step {
        Account account;
        std::optional<std::string> provider;  // "model_provider" afterwards
        std::optional<std::string> name;  // the managed entry's name, when there is one
    };
    const std::string id1 = id_of(kUrl1), id2 = id_of(kUrl2);
    // The padded copy of kUrl1 keeps id1 and renames the entry. A nullopt URL, the default URL
    // with a trailing slash, and OAuth all remove the managed entry. A missing or blank provider
    // name falls back to the fixed default name.
    const std::vector<Step> steps = {
        {api_key("apikey_a", kUrl1, "First"), id1, "First"},
        {api_key("apikey_b", " " + kUrl1 + "// ", "Second"), id1, "Second"},
        {api_key("apikey_c", std::nullopt), std::nullopt, std::nullopt},
        {api_key("apikey_a", kUrl1, "First"), id1, "First"},
        {oauth(), std::nullopt, std::nullopt},
        {api_key("apikey_d", kUrl2), id2, "OpenAI"},
        {api_key("apikey_e", "https://api.openai.com/v1/"), std::nullopt, std::nullopt},
        {api_key("apikey_d", kUrl2, "  "), id2, "OpenAI"},
    };
    std::string text = "[model_providers.mine]\nname = \"Mine\"\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        text = switched(text, steps[i].account);
        toml::table t = toml::parse(text);
        EXPECT_EQ(t["model_provider"].value<std::string>(), steps[i].provider);
        std::vector<std::string> managed;
        for (const auto& [k, v] : *t["model_providers"].as_table())
            if (k.str() != "mine") managed.emplace_back(k.str());
        EXPECT_EQ(managed,
                  steps[i].provider ? std::vector<std::string>{*steps[i].provider} : std::vector<std::string>{});
        if (steps[i].provider)
            EXPECT_EQ(t["model_providers"][*steps[i].provider]["name"].value<std::string>(), steps[i].name);
        EXPECT_EQ(t["model_providers"]["mine"]["name"].value<std::string>(), "Mine");
    }
}

TEST(ConfigEdit, ShapesThatCannotBeEditedInPlaceAreRewrittenWhole)
{
    const std::string id1 = id_of(kUrl1);
    struct Case {
        const char* what;
        std::string text;
        Account account;
        bool rewritten;
    };
    // Dotted keys reaching into a managed entry, inline provider tables that would need changing,
    // and a model that is a table cannot be edited by line, so the file is rewritten whole. The
    // last case changes nothing in its inline model_providers and is edited in place.
    const std::vector<Case> cases = {
        {"dotted managed keys", "model_providers." + id1 + ".name = \"x\"\nmodel_provider = \"" + id1 + "\"\n", kOAuth,
         true},
        {"dotted keys under [model_providers]", "[model_providers]\n" + id1 + ".name = \"x\"\n", kProxy, true},
        {"inline model_providers with an entry", "model_providers = { mine = { name = \"m\" } }\n", kLocal, true},
        {"inline managed entry", "[model_providers]\n" + id1 + " = { name = \"x\" }\n", kOAuth, true},
        {"model as a table", "[model]\nx = 1\n", kLocal, true},
        {"inline model_providers left alone", "# c\nmodel_providers = { mine = { name = \"m\" } }\n", kOAuth, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path path = dir.path() / "config.toml";
        write_text(path, c.text);
        // The rewrite notice goes to stderr, captured to check that it appears only for rewritten
        // cases.
        testing::internal::CaptureStderr();
        apply_account_provider(dir.path(), c.account);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.rewritten ? "提示: config.toml 的格式无法原位修改，已整体重写（原文件已备份）。\n" : "");
        EXPECT_EQ(comparable(toml::parse(read_text(path))),
                  comparable(config_for_account(toml::parse(c.text), c.account)));
        // Every case changes an existing file, so each leaves a backup whether rewritten or not.
        EXPECT_TRUE(fs::exists(dir.path() / "ovik-backups"));
    }
}

TEST(ConfigEdit, WritesOnlyWhenTheTextChanges)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    auto backups = [&] {
        std::error_code ec;
        auto it = fs::directory_iterator(dir.path() / "ovik-backups", ec);
        // A missing backup folder counts as zero.
        return ec ? 0 : std::distance(it, fs::directory_iterator{});
    };
    apply_account_provider(dir.path(), kLocal);  // a new file: nothing to back up
    EXPECT_EQ(backups(), 0);
    std::string first = read_text(path);
    // Same endpoint and name under another account id give identical text, so nothing is written
    // or backed up.
    apply_account_provider(dir.path(), api_key("apikey_same", kUrl1, "Local"));
    EXPECT_EQ(backups(), 0);
    EXPECT_EQ(read_text(path), first);
    // The first change to an existing file makes the one backup. The plain OAuth switch after it
    // finds nothing to change.
    apply_account_provider(dir.path(), kOAuth);
    EXPECT_EQ(backups(), 1);
    apply_account_provider(dir.path(), oauth());
    EXPECT_EQ(backups(), 1);
    // The default endpoint behaves as an OAuth account: no file where there was none.
    TempDir fresh;
    apply_account_provider(fresh.path(), api_key("apikey_default", std::nullopt));
    EXPECT_FALSE(fs::exists(fresh.path() / "config.toml"));
}

TEST(ConfigEdit, BadInputIsRefusedWithoutWriting)
{
    // Invalid TOML, a managed key or table given twice, and bytes that are not valid UTF-8, in a
    // comment or a string, must all fail with the same parse message for both kinds of account.
    // The file and the backups stay untouched.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"invalid TOML", "model = \n"},
        {"an owned key twice", "model = \"a\"\nmodel = \"b\"\n"},
        {"an owned table twice", "[model_providers.ovik_api_x]\nname = \"a\"\n[model_providers.ovik_api_x]\n"},
        {"not UTF-8", "# caf\xE9\nmodel = \"a\"\n"},
        {"not UTF-8 in a string", "approval_policy = \"\xC3\x28\"\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        fs::path path = dir.path() / "config.toml";
        write_text(path, text);
        for (const Account& account : {kLocal, kOAuth}) {
            try {
                apply_account_provider(dir.path(), account);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "解析 Codex config.toml 失败: " + path.string());
            }
        }
        EXPECT_EQ(read_text(path), text);
        EXPECT_FALSE(fs::exists(dir.path() / "ovik-backups"));
    }
}
