/*
 * Tests the sync server's on-disk store. It checks how usernames are normalised, how passwords and
 * session tokens are hashed, and that per-user state paths stay under states/. It covers how
 * server.toml and states/<name>.toml load when missing, blank, broken, too deeply nested or
 * unreadable, and how they round-trip with owner-only modes and backups under ovik-backups. It
 * also checks that add_user creates or resets accounts while holding the same lock a running
 * server takes to rewrite server.toml.
 */
#include "sync/server.hpp"
#include "sync/server_store.hpp"
#include "sync/password_hash.hpp"

#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "sync/fixtures.hpp"
#include "sync/lock_probe.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::sync;
using ovik::test::error_message;
using ovik::test::file_mode;
using ovik::test::TempDir;

TEST(SyncServerStore, NormalizesUsernames)
{
    // Only the surrounding blanks, tabs included, are removed; letters keep their case, and '-'
    // and '_' pass through.
    EXPECT_EQ(normalize_username("  alice \t"), "alice");
    EXPECT_EQ(normalize_username("Al-ice_9"), "Al-ice_9");
    const char* empty[] = {"", "   "};
    // Empty and whitespace-only names share one message, separate from the message for names with
    // disallowed characters.
    for (const char* name : empty) EXPECT_EQ(error_message([&] { normalize_username(name); }), "用户名不能为空");
    // Each of these holds a space, slash, dot, non-ASCII letter or newline, so traversal forms
    // like "../x" are refused by the character rule itself.
    const char* bad[] = {"a b", "../x", "a/b", "a.b", "名字", "a\nb"};
    for (const char* name : bad)
        EXPECT_EQ(error_message([&] { normalize_username(name); }), "用户名只能包含字母、数字、- 和 _") << name;
}

TEST(SyncServerStore, CredentialForms)
{
    // SHA-256 of "salt:password".
    EXPECT_EQ(hash_secret("salt", "password"), crypto::sha256_hex("salt:password"));
    // The test checks only the shape: 43 characters, all from the URL-safe base64 alphabet.
    std::string token = random_token();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Two draws must differ, so the token is not a constant.
    EXPECT_NE(random_token(), token);
    std::string hash = hash_token(token);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Domain-separated: not the bare digest of the token.
    EXPECT_NE(hash, crypto::sha256_hex(token));
    EXPECT_EQ(hash, hash_token(token));

    // password_matches recomputes the salted hash, with no trimming: "pw " fails.
    ServerUser user{"a", "s", hash_secret("s", "pw"), 0};
    EXPECT_TRUE(password_matches(user, "pw"));
    EXPECT_FALSE(password_matches(user, "pw "));
}

TEST(SyncServerStore, StatePathsStayInsideTheStatesFolder)
{
    TempDir dir;
    // The path is <root>/states/<name>.toml, with the name used as given.
    EXPECT_EQ(user_state_path(dir.path(), "bob"), dir.path() / "states" / "bob.toml");
    // " bob" is refused here even though normalize_username would trim it, so the path helper
    // rejects untrimmed names rather than fixing them.
    for (const char* name : {"../x", " bob", "a b", "", "x/../../y"})
        EXPECT_THROW(user_state_path(dir.path(), name), Error) << name;
    EXPECT_THROW(save_user_state(dir.path(), "../evil", {}), Error);
    EXPECT_FALSE(fs::exists(dir.path() / "evil.toml"));
}

TEST(SyncServerStore, MissingOrBlankFilesAreEmpty)
{
    TempDir dir;
    // Missing files load as default-constructed values instead of throwing.
    EXPECT_EQ(load_server_store(dir.path()), ServerConfig{});
    EXPECT_EQ(load_user_state(dir.path(), "bob"), AccountSyncState{});
    // Whitespace-only documents are treated like missing ones.
    test::write_text(dir.path() / "server.toml", " \n\t\n");
    test::write_text(dir.path() / "states" / "bob.toml", "\n");
    EXPECT_EQ(load_server_store(dir.path()), ServerConfig{});
    EXPECT_EQ(load_user_state(dir.path(), "bob"), AccountSyncState{});
}

TEST(SyncServerStore, DocumentsRoundTripOwnerOnlyWithBackups)
{
    TempDir dir;
    ServerConfig config;
    config.users.push_back({"alice", random_token(), hash_secret("x", "y"), 10});
    config.sessions.push_back({"alice", hash_token("t"), 11});
    save_server_store(dir.path(), config);
    save_server_store(dir.path(), config);
    EXPECT_EQ(load_server_store(dir.path()), config);
    // The users and sessions live in the document's `server` table.
    std::string text = test::read_text(dir.path() / "server.toml");
    EXPECT_NE(text.find("[[server.users]]"), std::string::npos) << text;
    EXPECT_NE(text.find("[[server.sessions]]"), std::string::npos) << text;

    AccountSyncState state{7, 1700000000, {test::sync_account("oauth_1", "a@x.com")}};
    save_user_state(dir.path(), "alice", state);
    save_user_state(dir.path(), "alice", state);
    EXPECT_EQ(load_user_state(dir.path(), "alice"), state);

    // Mode 0600 means the owner alone can read and write both documents.
    EXPECT_EQ(file_mode(dir.path() / "server.toml"), 0600u);
    EXPECT_EQ(file_mode(dir.path() / "states" / "alice.toml"), 0600u);
    int server_backups = 0, state_backups = 0;
    // Backups are counted by name prefix, one per saved document kind.
    for (const auto& e : fs::directory_iterator(dir.path() / "ovik-backups")) {
        std::string name = e.path().filename().string();
        server_backups += name.starts_with("server.toml-");
        state_backups += name.starts_with("state-alice.toml-");
    }
    EXPECT_EQ(server_backups, 1);
    EXPECT_EQ(state_backups, 1);
}

TEST(SyncServerStore, BrokenDocumentsNameTheFile)
{
    TempDir dir;
    // The first document is not valid syntax, and the second gives revision as a string; both must
    // fail with a parse context naming the path.
    test::write_text(dir.path() / "server.toml", "[server\n");
    test::write_text(dir.path() / "states" / "bob.toml", "revision = \"x\"\n");
    try {
        load_server_store(dir.path());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "解析 server.toml 失败: " + (dir.path() / "server.toml").string());
        // The parser's own cause sits below the context message, so the chain has at least two
        // entries.
        EXPECT_GE(e.chain().size(), 2u);
    }
    EXPECT_EQ(error_message([&] { load_user_state(dir.path(), "bob"); }),
              "解析用户同步状态失败: " + (dir.path() / "states" / "bob.toml").string());
}

TEST(SyncServerStore, DeeplyNestedDocumentsAreParseErrors)
{
    // Nested this deep, the parser would overflow the stack and take the server down.
    std::string deep = "a";
    // This builds a dotted key of 40001 segments, far past the 128-level limit named in the
    // expected cause.
    for (int i = 0; i < 40000; ++i) deep += ".a";
    TempDir dir;
    test::write_text(dir.path() / "server.toml", "[" + deep + "]\n");
    test::write_text(dir.path() / "states" / "bob.toml", deep + " = 1\n");
    struct Case {
        std::function<void()> load;
        std::string context;
    };
    const Case cases[] = {
        {[&] { load_server_store(dir.path()); }, "解析 server.toml 失败: " + (dir.path() / "server.toml").string()},
        {[&] { load_user_state(dir.path(), "bob"); },
         "解析用户同步状态失败: " + (dir.path() / "states" / "bob.toml").string()},
    };
    for (const Case& c : cases) {
        Error e = test::thrown_error(c.load);
        EXPECT_EQ(e.message(), c.context);
        // The innermost cause is the parser's depth message, and the outer message is the same
        // parse context used for broken files.
        EXPECT_NE(e.chain().back().find("nesting deeper than 128 levels"), std::string::npos) << e.chain().back();
    }
}

TEST(SyncServerStore, AFileThatCannotBeLookedAtIsNoEmptyDocument)
{
    // Links to themselves: there is something, but it cannot be read. Taking it
    // for a missing file would turn every login into "wrong password".
    TempDir dir;
    fs::create_directories(dir.path() / "states");
    // Each link resolves to itself, so reading loops; the error uses the read context, not the
    // parse context.
    fs::create_symlink("server.toml", dir.path() / "server.toml");
    fs::create_symlink("bob.toml", dir.path() / "states" / "bob.toml");
    EXPECT_EQ(error_message([&] { load_server_store(dir.path()); }),
              "读取 server.toml 失败: " + (dir.path() / "server.toml").string());
    EXPECT_EQ(error_message([&] { load_user_state(dir.path(), "bob"); }),
              "读取用户同步状态失败: " + (dir.path() / "states" / "bob.toml").string());
}

TEST(SyncServerStore, AddUserCreatesAndResets)
{
    TempDir dir;
    // The padded name is stored as "carol", and a states file is created for the new user.
    add_user(" carol ", "first", dir.path());
    ServerConfig before = load_server_store(dir.path());
    ASSERT_EQ(before.users.size(), 1u);
    EXPECT_EQ(before.users[0].username, "carol");
    // Argon2id with today's parameters; the encoded hash carries its own salt.
    EXPECT_EQ(before.users[0].password_method, "argon2id");
    EXPECT_TRUE(before.users[0].password_hash.starts_with("$argon2id$v=19$")) << before.users[0].password_hash;
    // The salt field stays empty because the argon2id encoding carries the salt itself.
    EXPECT_EQ(before.users[0].salt, "");
    EXPECT_FALSE(password_needs_upgrade(before.users[0]));
    EXPECT_TRUE(password_matches(before.users[0], "first"));
    EXPECT_TRUE(fs::exists(dir.path() / "states" / "carol.toml"));

    before.sessions.push_back({"carol", hash_token("kept"), 1});
    save_server_store(dir.path(), before);
    add_user("carol", "second", dir.path());
    ServerConfig after = load_server_store(dir.path());
    ASSERT_EQ(after.users.size(), 1u);
    EXPECT_NE(after.users[0].password_hash, before.users[0].password_hash);
    EXPECT_TRUE(password_matches(after.users[0], "second"));
    EXPECT_FALSE(password_matches(after.users[0], "first"));
    EXPECT_EQ(after.sessions, before.sessions);

    EXPECT_EQ(error_message([&] { add_user("dave", "", dir.path()); }), "密码不能为空");
    EXPECT_EQ(error_message([&] { add_user("../dave", "pw", dir.path()); }), "用户名只能包含字母、数字、- 和 _");
    EXPECT_EQ(load_server_store(dir.path()).users.size(), 1u);
}

TEST(SyncServerStore, UserAddWaitsWhileTheServerRewritesServerToml)
{
    TempDir dir;
    add_user("alice", "pw", dir.path());
    std::future<void> adding;
    {
        // What a running server's login does: lock, read, add a session, write.
        platform::ExclusiveFileLock lock = lock_server_store(dir.path());
        adding = std::async(std::launch::async, [&] { add_user("bob", "pw", dir.path()); });
        ASSERT_TRUE(test::waits_for_lock(dir.path() / "server.toml.lock", adding)) << "user add did not wait";
        ServerConfig store = load_server_store(dir.path());
        store.sessions.push_back({"alice", hash_token("t"), 1});
        // This write happens while add_user waits. Because add_user reads only after the lock is
        // released, it sees this session, and both bob and the session survive.
        save_server_store(dir.path(), store);
    }
    adding.get();
    ServerConfig after = load_server_store(dir.path());
    // The new user is appended after the existing one.
    ASSERT_EQ(after.users.size(), 2u);
    EXPECT_EQ(after.users[1].username, "bob");
    EXPECT_EQ(after.sessions.size(), 1u);

    // A refused name or password creates nothing, not even the data directory.
    EXPECT_EQ(error_message([&] { add_user("a b", "pw", dir.path() / "other"); }), "用户名只能包含字母、数字、- 和 _");
    EXPECT_EQ(error_message([&] { add_user("carol", "", dir.path() / "other"); }), "密码不能为空");
    // Input is checked before anything is created, so the data directory for the refused call
    // never appears.
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
}
