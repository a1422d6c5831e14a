#include "platform/file_lock.hpp"
#include "session/session_fixture.hpp"
#include "session/session_index.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;

namespace {

class SessionIndexTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home() const { return tmp.path(); }
    fs::path index() const { return home() / "session_index.jsonl"; }
};

TEST_F(SessionIndexTest, ReadsIdsAndSkipsMalformedLines)
{
    EXPECT_TRUE(read_session_index_ids(home()).empty());
    write_text(index(), "{\"id\":\"a\"}\r\nbroken\n{\"id\":7}\n{\"id\":\"b\"}");
    EXPECT_EQ(read_session_index_ids(home()), (std::set<std::string>{"a", "b"}));

    write_text(index(), "{\"id\":\"\xff\"}\n");
    auto chain = error_chain([&] { read_session_index_ids(home()); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "读取 session_index 失败: " + index().string());
}

TEST_F(SessionIndexTest, AppendTerminatesTheLastLineFirst)
{
    append_session_index_entry(home(), "{\"id\":\"a\"}");
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n");
    write_text(index(), "{\"id\":\"a\"}");
    append_session_index_entry(home(), "{\"id\":\"b\"}");
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

TEST_F(SessionIndexTest, AppendWaitsForCodexLock)
{
    write_text(index(), "{\"id\":\"a\"}\n");
    std::future<void> append;
    {
        ovik::platform::ExclusiveFileLock codex_holds(home() / "session_index.jsonl.lock");
        append = std::async(std::launch::async, [&] { append_session_index_entry(home(), "{\"id\":\"b\"}"); });
        EXPECT_EQ(append.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        // Codex finishes its own write while holding the lock.
        write_text(index(), "{\"id\":\"a\"}\n{\"id\":\"codex\"}\n");
    }
    append.get();
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"codex\"}\n{\"id\":\"b\"}\n");
}

TEST_F(SessionIndexTest, RemoveHandsOverTheLinesBeforeWriting)
{
    write_text(index(), "{\"id\":\"a\",\"n\":1}\r\nbroken\n{\"id\":\"b\"}\n{\"id\":\"a\",\"n\":2}");
    std::string seen_on_disk;
    auto removed = remove_session_index_entries(home(), "a", [&](const std::vector<std::string>& lines) {
        EXPECT_EQ(lines.size(), 2u);
        seen_on_disk = read_text(index());
    });
    EXPECT_EQ(removed, (std::vector<std::string>{"{\"id\":\"a\",\"n\":1}", "{\"id\":\"a\",\"n\":2}"}));
    EXPECT_NE(seen_on_disk.find("\"n\":2"), std::string::npos) << "the index still held the lines";
    EXPECT_EQ(read_text(index()), "broken\n{\"id\":\"b\"}\n");
    EXPECT_TRUE(fs::exists(home() / "ovik-backups"));

    // An empty index stays empty; no index stays absent.
    write_text(index(), "");
    remove_session_index_entries(home(), "a", [](const auto&) {});
    EXPECT_EQ(read_text(index()), "");
    fs::remove(index());
    bool called = false;
    remove_session_index_entries(home(), "a", [&](const auto& lines) { called = lines.empty(); });
    EXPECT_TRUE(called);
    EXPECT_FALSE(fs::exists(index()));
}

TEST_F(SessionIndexTest, RestoreSkipsIdsAlreadyPresent)
{
    write_text(index(), "{\"id\":\"a\"}");
    restore_session_index_entries(home(), {"{\"id\":\"a\",\"n\":1}", "{\"id\":\"c\"}", "no id"});
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"c\"}\nno id\n");
}

}  // namespace
