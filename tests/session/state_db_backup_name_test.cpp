/*
 * Checks that backup_state_db never overwrites a backup whose name matches its own timestamp.
 * Forty placeholder files are created, named with the stamps of the forty milliseconds from now.
 * Two backups are then taken. Each must land in "ovik-backups" under a distinct name, leave every
 * placeholder intact and still be a database holding the threads table.
 */
#include "session/session_fixture.hpp"
#include "session/state_db.hpp"
#include "util/clock.hpp"

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;

namespace {

using StateDbBackupName = SessionTest;

// Earlier backups holding the names of the coming milliseconds must survive a
// new backup: it takes the first free name instead of overwriting one.
TEST_F(StateDbBackupName, NeverReplacesAnEarlierBackupOfTheSameMillisecond)
{
    create_state_db(codex(), Schema::Current);
    fs::path dir = codex() / "ovik-backups";
    fs::create_directories(dir);
    auto start = ovik::clock::now();
    std::vector<fs::path> earlier;
    // Stamps for milliseconds 0 to 39 after start are taken in advance, so each backup made within
    // that window must go past them to a free name.
    for (int ms = 0; ms < 40; ++ms) {
        fs::path p = dir /
                     ("state_5.sqlite-" + ovik::clock::backup_stamp(start + std::chrono::milliseconds(ms)) + ".bak");
        std::ofstream(p) << "earlier";
        earlier.push_back(p);
    }

    auto first = backup_state_db(codex());
    auto second = backup_state_db(codex());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir);
    EXPECT_EQ(first->filename().string().rfind("state_5.sqlite-", 0), 0u);
    for (const fs::path& p : earlier) EXPECT_EQ(read_text(p), "earlier") << p;
    EXPECT_EQ(TestDb(*first).count("SELECT count(*) FROM sqlite_master WHERE name = 'threads'"), 1);
    EXPECT_EQ(TestDb(*second).count("SELECT count(*) FROM sqlite_master WHERE name = 'threads'"), 1);
}

}  // namespace
