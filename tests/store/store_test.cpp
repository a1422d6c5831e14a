/*
 * Checks how the Store is loaded from and saved to ovik.toml in a home directory. A missing or
 * blank file loads as the default store, and absent keys take their defaults. A bad or unreadable
 * file stops the load with a two-message error and is left as it was. Each save first copies the
 * previous file into ovik-backups, writes with mode 0600 and leaves no temporary file behind, and
 * a failed save keeps the old file. The tests also cover the default home rule, the order of
 * account lookup, upserts, and removal records that are merged and applied for sync.
 */
#include "store/store.hpp"

#include "store/paths.hpp"
#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;
using namespace ovik;
using test::read_text;
using test::TempDir;
using test::write_text;

namespace {

// Every optional field is set here. The strings hold a quote, a backslash, a newline, non-ASCII
// text and a control byte, and the numbers include a negative time and the int64 maximum, to
// exercise the writer's quoting and its integer range.
Account oauth_account()
{
    Account a;
    a.id = "oauth_0123456789abcdef";
    a.email = "Ann@Example.com";
    a.auth_mode = AuthMode::OAuth;
    a.alias = "work \"main\"";
    a.model = "gpt-5";
    a.reasoning_effort = "high";
    a.api_provider_name = "provider\\name";
    a.plan_type = "team";
    a.account_id = "acc-1";
    a.organization_id = "org-1";
    a.tokens = Tokens{"id.token.x", "access\ntoken", "refresh-\u4e2d"};
    a.openai_api_key = "sk-\x01odd";
    a.api_base_url = "https://example.com/v1";
    a.quota = Quota{55, 1700000100, -3, 1700600000, 1700000000};
    a.fingerprint_id = "fp";
    a.created_at = -5;
    a.updated_at = 1700000001;
    a.last_used_at = std::numeric_limits<int64_t>::max();
    a.requires_reauth = true;
    return a;
}

// This supplies the absent forms: no refresh token, some quota slots nullopt, and the zero and 100
// values.
Account api_key_account()
{
    Account a;
    a.id = "apikey_fedcba9876543210";
    a.email = "apikey";
    a.auth_mode = AuthMode::ApiKey;
    a.tokens = Tokens{"i", "a", std::nullopt};
    a.quota = Quota{0, std::nullopt, 100, std::nullopt, 0};
    return a;
}

// Every record and optional field set, in both their present and absent forms.
Store full_store(const fs::path& home)
{
    Store s;
    s.meta = Meta{7, "oauth_0123456789abcdef", "work"};
    // One home has a space in its path and an account, the other has neither, so both forms of
    // Home are written.
    s.homes = {{"work", "/srv/codex work", "oauth_0123456789abcdef"}, {"default", path_to_string(home), {}}};
    s.server.users = {{"bob", "salt", "hash", 1700000000}};
    s.server.sessions = {{"bob", "tokenhash", 1700000005}};
    s.sync = SyncConfig{"https://sync.example", "bob", "tok", 1700000010, -1, 42};
    s.settings.quota_concurrency = 9;
    s.accounts = {oauth_account(), api_key_account()};
    s.removals = {{"apikey_0123456789abcdef", 1700000020}, {"oauth_fedcba9876543210", 1700000030}};
    return s;
}

// The messages of the error chain that a failing load throws, outermost first.
std::vector<std::string> load_error(const fs::path& home)
{
    return test::error_chain([&] { Store::load(home); });
}

std::vector<fs::path> backups(const fs::path& home)
{
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload yields no entries, rather than throwing, when ovik-backups does not
    // exist.
    for (const auto& e : fs::directory_iterator(home / "ovik-backups", ec)) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(Store, MissingOrBlankFileIsTheDefaultStore)
{
    TempDir t;
    fs::path home = t.path() / "not-yet";
    // The directory does not exist, yet the load succeeds with version 1, current_home "default",
    // a single home at this path and a concurrency of 4.
    Store s = Store::load(home);
    EXPECT_EQ(s.meta.version, 1u);
    EXPECT_EQ(s.meta.current_account_id, std::nullopt);
    EXPECT_EQ(s.meta.current_home, "default");
    ASSERT_EQ(s.homes.size(), 1u);
    EXPECT_EQ(s.homes[0], (Home{"default", path_to_string(home), std::nullopt}));
    EXPECT_EQ(s.settings.quota_concurrency, 4u);
    EXPECT_TRUE(s.accounts.empty());
    EXPECT_EQ(s, Store::with_default_home(home));
    // Loading creates nothing on disk, not even the home directory.
    EXPECT_FALSE(fs::exists(home));

    // A file of nothing but whitespace loads like a missing one.
    write_text(t.path() / "ovik.toml", "  \n\t\r\n ");
    EXPECT_EQ(Store::load(t.path()), Store::with_default_home(t.path()));
}

TEST(Store, EveryFieldRoundTripsThroughSaveAndLoad)
{
    TempDir t;
    Store s = full_store(t.path());
    s.save(t.path());
    EXPECT_EQ(Store::load(t.path()), s);
    std::string text = read_text(t.path() / "ovik.toml");
    EXPECT_NE(text.find("[[accounts]]"), std::string::npos);
    // Saving what was loaded writes the same text.
    Store::load(t.path()).save(t.path());
    EXPECT_EQ(read_text(t.path() / "ovik.toml"), text);

    // The bare default store too.
    TempDir u;
    Store::with_default_home(u.path()).save(u.path());
    EXPECT_EQ(Store::load(u.path()), Store::with_default_home(u.path()));
}

TEST(Store, AbsentKeysTakeTheirDefaults)
{
    TempDir t;
    write_text(t.path() / "ovik.toml", R"([meta]
unknown = "ignored"

[[homes]]
name = "default"
path = "/elsewhere"

[[accounts]]
id = "oauth_1"
email = "a@b.c"
auth_mode = "api_key"
created_at = 1
updated_at = 2
last_used_at = 3
extra = true
)");
    Store s = Store::load(t.path());
    // Unknown keys in meta and in an account are skipped. current_home stays unset here because a
    // home named "default" already exists.
    EXPECT_EQ(s.meta, (Meta{1, std::nullopt, std::nullopt}));
    // A "default" home pointing elsewhere is kept as it is.
    EXPECT_EQ(s.homes, (std::vector<Home>{{"default", "/elsewhere", std::nullopt}}));
    EXPECT_EQ(s.settings.quota_concurrency, 4u);
    EXPECT_EQ(s.sync, SyncConfig{});
    ASSERT_EQ(s.accounts.size(), 1u);
    // requires_reauth, when absent, reads as false.
    EXPECT_FALSE(s.accounts[0].requires_reauth);
    EXPECT_EQ(s.accounts[0].auth_mode, AuthMode::ApiKey);

    // Homes without one named exactly "default" gain it at the end, in memory only.
    const std::string no_default = "[[homes]]\nname = \"Default\"\npath = \"/x\"\n";
    write_text(t.path() / "ovik.toml", no_default);
    s = Store::load(t.path());
    EXPECT_EQ(s.homes, (std::vector<Home>{{"Default", "/x", {}}, {"default", path_to_string(t.path()), {}}}));
    // The load that appends the default home also sets current_home to it, and the file itself
    // stays unchanged.
    EXPECT_EQ(s.meta.current_home, "default");
    EXPECT_EQ(read_text(t.path() / "ovik.toml"), no_default);
}

TEST(Store, BadFilesStopTheLoadAndStayUntouched)
{
    const std::string account_head = "[[accounts]]\nid = \"x\"\nemail = \"e\"\n";
    const std::string times = "created_at = 1\nupdated_at = 1\nlast_used_at = 1\n";
    // Each text is broken in one way: an unclosed header, accounts as a number, a missing time or
    // auth_mode, an unknown auth_mode, a quota percent given as a string, tokens lacking members,
    // a home without a path, a negative version, and a concurrency given as a string.
    const std::string cases[] = {
        "[meta\nversion = 1\n",
        "accounts = 3\n",
        account_head + "auth_mode = \"oauth\"\ncreated_at = 1\nupdated_at = 1\n",  // no last_used_at
        account_head + "auth_mode = \"token\"\n" + times,
        account_head + times,  // no auth_mode
        account_head + "auth_mode = \"oauth\"\n" + times + "quota = { primary_remaining_percent = \"5\" }\n",
        account_head + "auth_mode = \"oauth\"\n" + times + "tokens = { id_token = \"i\" }\n",
        "[[homes]]\nname = \"w\"\n",
        "[meta]\nversion = -1\n",
        "[settings]\nquota_concurrency = \"4\"\n",
    };
    for (const std::string& text : cases) {
        TempDir t;
        fs::path file = t.path() / "ovik.toml";
        write_text(file, text);
        auto chain = load_error(t.path());
        // Exactly two messages are expected: an outer one that names the file, and the reader's
        // own message beneath it.
        ASSERT_EQ(chain.size(), 2u) << text;
        EXPECT_EQ(chain[0], "解析配置失败: " + file.string()) << text;
        EXPECT_FALSE(chain[1].empty());
        EXPECT_EQ(read_text(file), text);
        // A failed load makes no backup and so never creates the backup folder.
        EXPECT_FALSE(fs::exists(t.path() / "ovik-backups"));
    }
}

TEST(Store, ParseErrorsCarryTheReadersMessage)
{
    TempDir t;
    write_text(t.path() / "ovik.toml", "[[accounts]]\nid = \"x\"\nemail = \"e\"\nauth_mode = \"oauth\"\n");
    auto chain = load_error(t.path());
    ASSERT_EQ(chain.size(), 2u);
    // The reader's message names the missing field, so the chain passes that detail on rather than
    // replacing it.
    EXPECT_NE(chain[1].find("missing field `created_at`"), std::string::npos) << chain[1];

    write_text(t.path() / "ovik.toml", "a = 1\n[meta\n");
    chain = load_error(t.path());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_NE(chain[1].find("line 2"), std::string::npos) << chain[1];
}

TEST(Store, UnreadableFiles)
{
    TempDir t;
    fs::create_directory(t.path() / "ovik.toml");
    // A directory where the file should be fails at reading, not parsing, so the outer message
    // differs from the parse case and the OS message follows it.
    EXPECT_EQ(load_error(t.path()),
              (std::vector<std::string>{"读取配置失败: " + (t.path() / "ovik.toml").string(), "Is a directory"}));

    TempDir u;
    write_text(u.path() / "ovik.toml", "[meta]\ncurrent_home = \"\xff\"\n");
    // The byte 0xFF is not valid UTF-8, so this text is rejected while reading, before any TOML
    // parse.
    EXPECT_EQ(load_error(u.path()), (std::vector<std::string>{"读取配置失败: " + (u.path() / "ovik.toml").string(),
                                                              "stream did not contain valid UTF-8"}));
}

TEST(Store, EverySaveKeepsABackupOfThePreviousFile)
{
    TempDir t;
    fs::path file = t.path() / "ovik.toml";
    Store s = Store::with_default_home(t.path());
    s.save(t.path());
    // The first save finds no earlier file, so there is nothing to back up.
    EXPECT_TRUE(backups(t.path()).empty());
    EXPECT_EQ(test::file_mode(file), 0600u);

    std::string first = read_text(file);
    s.accounts.push_back(api_key_account());
    s.save(t.path());
    std::string second = read_text(file);
    // The second and third saves each copy the file as it stood before them, which gives two
    // backups holding first and second.
    s.save(t.path());

    auto made = backups(t.path());
    ASSERT_EQ(made.size(), 2u);
    // The next two checks hold only if sorting the names puts the backups in save order.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(read_text(made[0]), first);
    EXPECT_EQ(read_text(made[1]), second);
    for (const fs::path& b : made) {
        EXPECT_EQ(b.filename().string().rfind("ovik.toml-", 0), 0u);
        EXPECT_EQ(test::file_mode(b), 0600u);
    }
    // Only the store itself and the backup folder: no temporary file is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ovik-backups", "ovik.toml"}));
}

TEST(Store, AFailedSaveLeavesThePreviousFile)
{
    TempDir t;
    Store s = Store::with_default_home(t.path());
    s.save(t.path());
    std::string before = read_text(t.path() / "ovik.toml");
    // TOML integers are signed 64-bit: this count cannot be written.
    s.settings.quota_concurrency = std::numeric_limits<uint64_t>::max();
    // Serialization fails before the file is touched, and the first message of the chain names the
    // failure.
    EXPECT_EQ(test::error_chain([&] { s.save(t.path()); }).at(0), "序列化 ovik.toml 失败");
    EXPECT_EQ(read_text(t.path() / "ovik.toml"), before);

    // A backup that cannot be made stops the save before anything is written.
    TempDir u;
    write_text(u.path() / "ovik.toml", "");
    // A regular file named ovik-backups stops the backup folder from being created, so the save
    // throws and the empty ovik.toml stays empty.
    write_text(u.path() / "ovik-backups", "not a folder");
    EXPECT_THROW(Store::with_default_home(u.path()).save(u.path()), Error);
    EXPECT_EQ(read_text(u.path() / "ovik.toml"), "");
}

TEST(Store, DefaultHomeIsAddedOnlyWhenNoneIsNamedDefault)
{
    Store s = Store::with_default_home("/h");
    // A home named "default" already exists, so the other path is ignored.
    s.ensure_default_home("/other");
    EXPECT_EQ(s.homes, (std::vector<Home>{{"default", "/h", {}}}));
    s.homes = {{"work", "/w", "id"}};
    s.ensure_default_home("/other");
    EXPECT_EQ(s.homes, (std::vector<Home>{{"work", "/w", "id"}, {"default", "/other", {}}}));
    EXPECT_EQ(s.find_home("work")->path, "/w");
    // Home names are matched case-sensitively.
    EXPECT_EQ(s.find_home("Work"), nullptr);
}

TEST(Store, FindAccountTriesEachTestPerAccountInStoreOrder)
{
    auto make = [](std::string id, std::string email, std::optional<std::string> alias) {
        Account a;
        a.id = std::move(id);
        a.email = std::move(email);
        a.alias = std::move(alias);
        return a;
    };
    Store s;
    s.accounts = {make("oauth_aaaa1111", "first@example.com", "Work"),
                  make("apikey_bbbb2222", "second@example.com", std::nullopt),
                  make("oauth_cccc3333", "Third@Example.com", "Ärger")};
    struct Case {
        const char* query;
        const char* id;
    };
    const Case cases[] = {
        {"apikey_bbbb2222", "apikey_bbbb2222"},  // exact id
        {"apikey_b", "apikey_bbbb2222"},  // id prefix
        {"cccc", "oauth_cccc3333"},  // after the first underscore
        {"cccc3333", "oauth_cccc3333"},
        {"WORK", "oauth_aaaa1111"},  // alias, ASCII case ignored
        {"THIRD@example.COM", "oauth_cccc3333"},  // e-mail, ASCII case ignored
        {"SEC", "apikey_bbbb2222"},  // e-mail prefix, both lowered
        {"", "oauth_aaaa1111"},  // everything begins with nothing
        {"oauth_", "oauth_aaaa1111"},
        {"OAUTH_CCCC3333", nullptr},  // ids keep their case
        {"CCCC", nullptr},
        {"ärger", nullptr},  // only ASCII letters are folded
        {"Ärger", "oauth_cccc3333"},
        {"nobody", nullptr},
    };
    for (const Case& c : cases) {
        const Account* found = s.find_account(c.query);
        // Comparing against an empty id when nothing was found turns a failed lookup into a
        // readable failure instead of a null dereference.
        if (c.id) EXPECT_EQ(found ? found->id : "", c.id) << c.query;
        else EXPECT_EQ(found, nullptr) << c.query;
    }

    // An earlier account matching only by e-mail prefix wins over a later exact id.
    Store order;
    order.accounts = {make("oauth_1111", "apikey_z@x.com", std::nullopt), make("apikey_z", "z@x.com", std::nullopt)};
    // The first account's e-mail begins with the query, and because accounts are tried one at a
    // time in store order, it wins over the exact id of the second account.
    EXPECT_EQ(order.find_account("apikey_z")->id, "oauth_1111");

    // "third" matches the e-mail prefix "Third@" once both sides are lowered. The pointer points
    // into accounts, so the edit shows up in the store.
    Account* mine = s.find_account_mut("third");
    ASSERT_NE(mine, nullptr);
    mine->plan_type = "plus";
    EXPECT_EQ(s.accounts[2].plan_type, "plus");
    EXPECT_EQ(s.find_account_mut("nobody"), nullptr);
}

TEST(Store, UpsertReplacesInPlaceKeepingCreatedAt)
{
    Store s;
    s.accounts = {oauth_account(), api_key_account()};
    Account changed = oauth_account();
    changed.created_at = 999;
    changed.updated_at = 0;
    changed.email = "new@example.com";
    int64_t before = clock::now_seconds();
    // The matching id is replaced at its own index. created_at keeps the stored -5 rather than the
    // incoming 999, and updated_at is set to the current time instead of the incoming 0.
    s.upsert_account(changed);
    ASSERT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(s.accounts[0].email, "new@example.com");
    EXPECT_EQ(s.accounts[0].created_at, -5);
    EXPECT_GE(s.accounts[0].updated_at, before);

    Account fresh = api_key_account();
    fresh.id = "apikey_0000000000000000";
    fresh.created_at = 123;
    // An unknown id is appended at the end, and its own created_at of 123 is kept.
    s.upsert_account(fresh);
    ASSERT_EQ(s.accounts.size(), 3u);
    EXPECT_EQ(s.accounts[2].id, "apikey_0000000000000000");
    EXPECT_EQ(s.accounts[2].created_at, 123);
    EXPECT_GE(s.accounts[2].updated_at, before);
}

// Removals outlive the account for sync: the later of two for an id is kept,
// none beyond 90 days; an account added at or after its removal wins over it.
TEST(Store, RemovalsAreKeptMergedAndApplied)
{
    const int64_t now = 1800000000, day = 86400;
    // Traced: b keeps the later time, now-10 over now-20. a, at 91 days old, is dropped. c keeps
    // now-1. d, at exactly 90 days, is still kept.
    std::vector<Removal> merged = merge_removals({{"b", now - 10}, {"a", now - 91 * day}, {"c", now - 5}},
                                                 {{"b", now - 20}, {"c", now - 1}, {"d", now - 90 * day}}, now);
    EXPECT_EQ(merged, (std::vector<Removal>{{"b", now - 10}, {"c", now - 1}, {"d", now - 90 * day}}));

    auto account = [](const std::string& id, int64_t created) {
        Account a = api_key_account();
        a.id = id;
        a.created_at = created;
        a.updated_at = created + 1000;  // a quota refresh does not outweigh the removal
        return a;
    };
    // b was added before its removal, d in the second it was removed in (a
    // login and a removal in one second), c after it; e was never removed.
    std::vector<Account> accounts = {account("b", now - 100), account("c", now), account("d", now - 90 * day),
                                     account("e", now - 100)};
    // b was created at now-100, before its removal at now-10, so it goes. d was created in the
    // same second as its removal and goes too. c was created at now, after its removal at now-1,
    // so it stays. e has no removal.
    std::vector<std::string> removed = apply_removals(accounts, merged);
    EXPECT_EQ(removed, (std::vector<std::string>{"b", "d"}));
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, "c");
    // c's removal is forgotten: the account outlived it.
    EXPECT_EQ(merged, (std::vector<Removal>{{"b", now - 10}, {"d", now - 90 * day}}));

    Store s;
    s.accounts = {oauth_account(), api_key_account()};
    int64_t before = clock::now_seconds();
    // Removing an account records a removal for its id, stamped with the given time.
    s.remove_account("oauth_0123456789abcdef", before);
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.removals, (std::vector<Removal>{{"oauth_0123456789abcdef", before}}));
    // A new login of it drops the record and counts as later than the removal,
    // even within the same second.
    s.upsert_account(oauth_account());
    EXPECT_TRUE(s.removals.empty());
    ASSERT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(s.accounts[1].created_at, before + 1);
}
