// `server migrate` both ways on a data folder made by the file server: users,
// sessions, states and backups arrive unchanged, old tokens keep working, and
// a target holding data is refused unless merging.
#include "sync/server.hpp"
#include "sync/server_store.hpp"

#include "provider/http_client.hpp"
#include "support/capture.hpp"
#include "support/e2e.hpp"
#include "support/postgres.hpp"
#include "sync/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::sync;
using json = nlohmann::json;

namespace {

// Bearer tokens that logins on the file server issued, kept so the test can check they still
// authorize once the data has moved to the database and back.
struct Served {
    std::string alice, bob;  // tokens
};

// Two users, a session each and a few pushes (so backups), through a file server.
Served fill_folder(const fs::path& data)
{
    // Port 0 lets the system pick a free port, read back through port(); the log callback drops
    // every line.
    RunningServer server("127.0.0.1:0", data, [](const std::string&) {});
    std::string base = fmt::format("http://127.0.0.1:{}", server.port());
    auto login = [&](const std::string& user) {
        // The user goes into the data folder before its login, so the running server finds it.
        add_user(user, user + "-pw", data);
        auto r = http::client().send_json("POST", base + "/v1/login",
                                          json{{"username", user}, {"password", user + "-pw"}}.dump(), {});
        return json::parse(r.body).at("token").get<std::string>();
    };
    // Braced initialization runs alice's login before bob's, so the sessions are stored in that
    // order.
    Served s{login("alice"), login("bob")};
    // Each push names the revision the previous one produced (0, then 1, then 2), so all three are
    // accepted with status 200.
    for (uint64_t rev = 0; rev < 3; ++rev) {
        // The text round trip turns what sync_state_to_json returns into an nlohmann json value
        // for the request body.
        json state = json::parse(
            sync_state_to_json({0, 0, {test::sync_account("oauth_" + std::to_string(rev), "a@x.com")}}).dump());
        json body = {{"force", false}, {"expected_revision", rev}, {"state", state}};
        auto r = http::client().send_json("PUT", base + "/v1/state", body.dump(),
                                          {{"Authorization", "Bearer " + s.alice}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    return s;
}

// Starts a fresh server on `storage` for one GET /v1/state, so the token is checked against
// whatever that storage holds now.
long state_status(const ServerStorage& storage, const std::string& token)
{
    RunningServer server("127.0.0.1:0", storage, [](const std::string&) {});
    return http::client()
        .get(fmt::format("http://127.0.0.1:{}/v1/state", server.port()), {{"Authorization", "Bearer " + token}})
        .status;
}

}  // namespace

TEST(ServerMigrate, CopiesAFolderIntoADatabaseAndBack)
{
    test::TempDir dir;
    test::TestDatabase db;
    fs::path data = dir.path() / "data";
    Served tokens = fill_folder(data);
    // Read from the folder alone, with no database, before anything is copied: the reference that
    // every later comparison uses.
    ServerSnapshot original = open_backend({data, std::nullopt})->snapshot();
    ASSERT_EQ(original.backups.size(), 3u);  // what each of alice's pushes replaced
    size_t backups = original.backups.size();

    // The second argument of migrate picks the direction (false: folder to database, true:
    // database to folder, as the printed from/to shows); the third is the merge switch.
    ServerStorage in{data, db.url()};
    std::string printed = test::output_of([&] { migrate(in, false, false, stdout); });
    EXPECT_EQ(printed, fmt::format("copied 2 users, 2 sessions, 2 states, {} backups from {} to {}\n", backups,
                                   data.string(), db.url()));
    ServerSnapshot copied = open_backend(in)->snapshot();
    EXPECT_EQ(copied.config, original.config);
    EXPECT_EQ(copied.states, original.states);
    EXPECT_EQ(copied.backups, original.backups);
    // Tokens issued by the file server authorize against the database copy, so the session hashes
    // came across unchanged.
    EXPECT_EQ(state_status(in, tokens.alice), 200);
    EXPECT_EQ(state_status(in, tokens.bob), 200);

    // A second copy into a database with users needs --merge, and then changes nothing.
    auto refused = test::error_of([&] { migrate(in, false, false, stdout); });
    // A refusal copies nothing, so the snapshot checks above still hold.
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], "数据库已有数据，未复制任何内容；要合并请加 --merge: " + db.url());
    test::output_of([&] { migrate(in, false, true, stdout); });
    EXPECT_EQ(open_backend(in)->snapshot().config, original.config);

    // Back into an empty folder: the same documents, byte for byte.
    fs::path back = dir.path() / "back";
    // The same database and a new folder; with the direction true the database is the source and
    // this folder the target.
    ServerStorage out{back, db.url()};
    printed = test::output_of([&] { migrate(out, true, false, stdout); });
    EXPECT_EQ(printed, fmt::format("copied 2 users, 2 sessions, 2 states, {} backups from {} to {}\n", backups,
                                   db.url(), back.string()));
    EXPECT_EQ(test::read_text(back / "server.toml"), test::read_text(data / "server.toml"));
    for (const char* user : {"alice.toml", "bob.toml"})
        EXPECT_EQ(test::read_text(back / "states" / user), test::read_text(data / "states" / user)) << user;
    // A snapshot of the new folder alone shows the backups came back unchanged.
    EXPECT_EQ(open_backend({back, std::nullopt})->snapshot().backups, original.backups);
    EXPECT_EQ(state_status({back, std::nullopt}, tokens.alice), 200);

    // The folder now holds data, so an unmerged copy into it is refused just as the database
    // refused it.
    refused = test::error_of([&] { migrate(out, true, false, stdout); });
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], "数据目录已有数据，未复制任何内容；要合并请加 --merge: " + back.string());
}

// A folder-to-database copy fails on the missing database URL first; with a URL, a folder without
// server.toml fails on the source.
TEST(ServerMigrate, NeedsADatabaseAndAFolderToCopyFrom)
{
    test::TempDir dir;
    EXPECT_EQ(test::error_of([&] {
                  // The folder exists, but no database URL is given.
                  migrate({dir.path(), std::nullopt}, false, false, stdout);
              }).at(0),
              "server migrate 需要 --database URL（或环境变量 OVIK_SERVER_DATABASE）");
    test::TestDatabase db;
    EXPECT_EQ(test::error_of([&] {
                  // "none" is a path that was never created, so it has no server.toml.
                  migrate({dir.path() / "none", db.url()}, false, false, stdout);
              }).at(0),
              "数据目录中没有 server.toml: " + (dir.path() / "none").string());
}
