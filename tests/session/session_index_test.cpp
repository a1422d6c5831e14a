/*
 * Exercises the session index functions against a "session_index.jsonl" kept in a fresh temporary
 * folder. Reading collects string ids and silently drops lines that are not JSON or whose id is
 * not a string, but a line with invalid UTF-8 fails the whole read. Appending first terminates an
 * unterminated last line and waits on the "session_index.jsonl.lock" file, so a write made under
 * that lock lands before ours. Removal passes the removed lines to a callback while the file is
 * still unchanged, then rewrites the remaining lines. Restoring adds only ids not already present.
 * The last tests cover building an entry from a thread row and reading a line's id.
 */
#include "platform/file_lock.hpp"
#include "session/session_fixture.hpp"
#include "session/session_index.hpp"
#include "sync/lock_probe.hpp"
#include "util/clock.hpp"

#include <nlohmann/json.hpp>

#include <future>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;

namespace {

// Each test gets its own TempDir as the home, and the index path is derived from it.
class SessionIndexTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home() const { return tmp.path(); }
    fs::path index() const { return home() / "session_index.jsonl"; }
};

TEST_F(SessionIndexTest, ReadsIdsAndSkipsMalformedLines)
{
    // With no index file, reading yields an empty set rather than an error.
    EXPECT_TRUE(read_session_index_ids(home()).empty());
    // Traced: "a" is kept despite the CRLF ending, "broken" is skipped as non-JSON, {"id":7} is
    // skipped because its id is a number, and the unterminated final "b" is still read.
    write_text(index(), "{\"id\":\"a\"}\r\nbroken\n{\"id\":7}\n{\"id\":\"b\"}");
    EXPECT_EQ(read_session_index_ids(home()), (std::set<std::string>{"a", "b"}));

    // Unlike a malformed line, a line holding a byte that is not valid UTF-8 makes the read fail,
    // and the outermost error names the index file.
    write_text(index(), "{\"id\":\"\xff\"}\n");
    auto chain = error_chain([&] { read_session_index_ids(home()); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "读取 session_index 失败: " + index().string());
}

TEST_F(SessionIndexTest, AppendTerminatesTheLastLineFirst)
{
    // With no index file, append creates it and ends the entry with a newline.
    append_session_index_entry(home(), "{\"id\":\"a\"}");
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n");
    // The file now lacks its final newline; without terminating it first, the new entry would join
    // the old one into a single line that does not parse.
    write_text(index(), "{\"id\":\"a\"}");
    append_session_index_entry(home(), "{\"id\":\"b\"}");
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

TEST_F(SessionIndexTest, AppendWaitsForCodexLock)
{
    write_text(index(), "{\"id\":\"a\"}\n");
    std::future<void> append;
    {
        // Holding an ExclusiveFileLock on the index name plus ".lock" stands in for Codex writing.
        fs::path lock_file = home() / "session_index.jsonl.lock";
        ovik::platform::ExclusiveFileLock codex_holds(lock_file);
        // The append runs on another thread so that it can block on the lock while this thread
        // still holds it.
        append = std::async(std::launch::async, [&] { append_session_index_entry(home(), "{\"id\":\"b\"}"); });
        EXPECT_TRUE(waits_for_lock(lock_file, append));
        // Codex finishes its own write while holding the lock.
        write_text(index(), "{\"id\":\"a\"}\n{\"id\":\"codex\"}\n");
    }
    // The lock is released at the closing brace. The append must then read the file as Codex left
    // it, giving a, codex, b in that order.
    append.get();
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"codex\"}\n{\"id\":\"b\"}\n");
}

TEST_F(SessionIndexTest, RemoveHandsOverTheLinesBeforeWriting)
{
    // Both "a" lines must be removed, whatever their other fields, including the CRLF-terminated
    // one and the unterminated last one.
    write_text(index(), "{\"id\":\"a\",\"n\":1}\r\nbroken\n{\"id\":\"b\"}\n{\"id\":\"a\",\"n\":2}");
    std::string seen_on_disk;
    // The callback receives the removed lines; it records the file contents so the test can check
    // when the rewrite happens.
    auto removed = remove_session_index_entries(home(), "a", [&](const std::vector<std::string>& lines) {
        EXPECT_EQ(lines.size(), 2u);
        seen_on_disk = read_text(index());
    });
    EXPECT_EQ(removed, (std::vector<std::string>{"{\"id\":\"a\",\"n\":1}", "{\"id\":\"a\",\"n\":2}"}));
    // Seeing "n":2 still on disk during the callback proves the lines are handed over before the
    // index is rewritten.
    EXPECT_NE(seen_on_disk.find("\"n\":2"), std::string::npos) << "the index still held the lines";
    // The surviving lines keep their order, including the malformed "broken", and every line ends
    // with a newline after the rewrite.
    EXPECT_EQ(read_text(index()), "broken\n{\"id\":\"b\"}\n");
    EXPECT_TRUE(fs::exists(home() / "ovik-backups"));

    // An empty index stays empty; no index stays absent.
    write_text(index(), "");
    remove_session_index_entries(home(), "a", [](const auto&) {});
    EXPECT_EQ(read_text(index()), "");
    fs::remove(index());
    bool called = false;
    // With no index file, the callback is still called with an empty list, and no file is created.
    remove_session_index_entries(home(), "a", [&](const auto& lines) { called = lines.empty(); });
    EXPECT_TRUE(called);
    EXPECT_FALSE(fs::exists(index()));
}

TEST_F(SessionIndexTest, RestoreSkipsIdsAlreadyPresent)
{
    write_text(index(), "{\"id\":\"a\"}");
    // Matching is by id only, so the differing a entry is dropped. The line with no id is appended
    // unchanged, after a newline is added to the existing line.
    restore_session_index_entries(home(), {"{\"id\":\"a\",\"n\":1}", "{\"id\":\"c\"}", "no id"});
    EXPECT_EQ(read_text(index()), "{\"id\":\"a\"}\n{\"id\":\"c\"}\nno id\n");
}

TEST(SessionIndex, IndexEntryFromThread)
{
    // The name comes from first_user_message because title is unset. updated_at_ms wins over the
    // seconds field: 1740816309120 ms gives 08:05:09.120 UTC.
    ThreadRowData t;
    t.id = "t-1";
    t.rollout_path = "x";
    t.updated_at_ms = 1740816309120;
    t.updated_at = 1;
    t.first_user_message = "first";
    EXPECT_EQ(index_entry_from_thread(t),
              R"({"id":"t-1","thread_name":"first","updated_at":"2025-03-01T08:05:09.120+00:00"})");
    // An empty title still takes precedence over first_user_message. Without milliseconds, the
    // seconds value 1740816309 is printed with no fraction.
    t.title = "";
    t.updated_at_ms.reset();
    t.updated_at = 1740816309;
    EXPECT_EQ(index_entry_from_thread(t), R"({"id":"t-1","thread_name":"","updated_at":"2025-03-01T08:05:09+00:00"})");

    // With no title, no message and no time, the name falls back to the id and the time falls back
    // to the current clock, written with a "+00:00" offset.
    t.title.reset();
    t.first_user_message.reset();
    t.updated_at.reset();
    auto before = ovik::clock::now_millis();
    json line = json::parse(index_entry_from_thread(t));
    EXPECT_EQ(line["thread_name"], "t-1");
    auto stamped = ovik::clock::parse_rfc3339_ms(line["updated_at"].get<std::string>());
    ASSERT_TRUE(stamped);
    EXPECT_GE(*stamped, before - 1);
    EXPECT_EQ(line["updated_at"].get<std::string>().substr(line["updated_at"].get<std::string>().size() - 6), "+00:00");
}

TEST(SessionIndex, LineSessionId)
{
    // An id is returned only from a JSON object whose id is a string; a numeric id, non-JSON text
    // and an array all give nullopt.
    EXPECT_EQ(line_session_id(R"({"id":"a","thread_name":"x"})"), "a");
    EXPECT_EQ(line_session_id(R"({"id":5})"), std::nullopt);
    EXPECT_EQ(line_session_id("not json"), std::nullopt);
    EXPECT_EQ(line_session_id(R"(["a"])"), std::nullopt);
}

}  // namespace
