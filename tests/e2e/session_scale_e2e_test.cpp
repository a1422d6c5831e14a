// The session listings over homes of thousands of threads: each comes out in
// the order and the form it promises, and the memory it takes does not grow
// with the number of threads, trash entries or issues.
#include "session/session_fixture.hpp"
#include "session/trash_manifest.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using namespace ovik::test;
using ovik::ojson;
using ovik::session::SqlValue;

namespace {

// Long enough that a command holding every row would show it in its memory.
std::string filler(const std::string& head, size_t bytes)
{
    std::string text = head + " ";
    while (text.size() < bytes) text += "lorem ipsum dolor ";
    return text.substr(0, bytes);
}

std::string title_of(const std::string& id)
{
    return filler(id, 2000);
}

// Only what the expected outputs need: the long texts are made again from
// the id, so the test process stays small while it starts the commands.
struct Thread {
    std::string id;
    int64_t updated_ms;
    std::string rollout_path;
    bool hidden;
};

struct TrashEntry {
    std::string folder;
    std::string id;
    std::string deleted_at;
};

struct Home {
    std::string name;
    fs::path path;
    std::vector<Thread> threads;
    std::vector<TrashEntry> trash;
};

class SessionScaleE2E : public ::testing::Test {
protected:
    // Two homes of `count` threads each (and half as many trash entries):
    // rows sharing a time, rows without one, and every kind of issue the
    // check reports on today's schema, with rows far longer than usual.
    std::vector<Home> make_homes(Sandbox& sb, int count)
    {
        std::vector<Home> out{{"default", sb.codex_home(), {}, {}}, {"work", sb.home() / "work", {}, {}}};
        ovik::Store store = ovik::Store::load(sb.codex_home());
        for (const auto& h : out) store.homes.push_back({h.name, h.path.string(), std::nullopt});
        store.save(sb.codex_home());

        for (size_t k = 0; k < out.size(); ++k) {
            Home& home = out[k];
            const std::string shared = rollout_rel("shared-" + home.name);
            write_rollout(home.path / shared, {.id = "shared-" + home.name});
            create_state_db(home.path, Schema::Current);
            TestDb db(home.path / "state_5.sqlite");
            db.exec("BEGIN");
            for (int i = 0; i < count; ++i) {
                Thread t;
                t.id = fmt::format("t-{}-{:05}", home.name, i);
                t.updated_ms = 1740816000000 + (i % 13) * 1000 + static_cast<int64_t>(k) * 500;
                t.hidden = i % 40 == 3;
                t.rollout_path = i % 10 == 1   ? (home.path / ("sessions/missing-" + t.id + ".jsonl")).string()
                                 : i % 25 == 2 ? shared
                                               : (home.path / shared).string();
                auto row = codex_row(t.id, t.rollout_path, Schema::Current, t.updated_ms);
                row["title"] = title_of(t.id);
                row["first_user_message"] = filler("message", 2000);
                row["preview"] = t.hidden ? "" : filler("preview", 500);
                if (i % 50 == 7) {
                    // Seconds only: placed by updated_at, among the rows of the same time.
                    t.updated_ms = 1740816005000;
                    row["updated_at_ms"] = std::monostate{};
                    row["updated_at"] = t.updated_ms / 1000;
                }
                db.insert(row);
                home.threads.push_back(std::move(t));
            }
            db.exec("COMMIT");

            write_rollout(home.path / "sessions/stray-b.jsonl", {.id = "stray-b"});
            write_rollout(home.path / "archived_sessions/stray-a.jsonl", {.id = "stray-a"});
            write_text(home.path / "session_index.jsonl",
                       "{\"id\":\"gone-2\"}\n{\"id\":\"" + home.threads[0].id + "\"}\n{\"id\":\"gone-1\"}\n");

            for (int i = 0; i < count / 2; ++i) {
                ovik::session::TrashManifest m;
                m.deleted_at = fmt::format("2025-03-01T08:{:02}:00Z", i % 17);
                m.home_name = home.name;
                m.home_path = home.path.string();
                m.session_id = fmt::format("trashed-{}-{:05}", home.name, i);
                m.original_rollout_path = "/gone.jsonl";
                m.thread.id = m.session_id;
                m.thread.rollout_path = m.original_rollout_path;
                m.thread.title = title_of(m.session_id);
                m.thread.first_user_message = filler("message", 2000);
                std::string folder = fmt::format("entry-{:05}", i);
                write_text(home.path / "ovik-trash" / folder / "manifest.json",
                           ovik::pretty_json(ovik::session::manifest_to_json(m)));
                home.trash.push_back({folder, m.session_id, m.deleted_at});
            }
        }
        return out;
    }

    // `session list --json` as promised: newest first, ties in home order
    // and then table order.
    static std::string expected_list(const std::vector<Home>& homes)
    {
        std::vector<std::pair<const Home*, const Thread*>> rows;
        for (const auto& h : homes)
            for (const auto& t : h.threads) rows.emplace_back(&h, &t);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.second->updated_ms > b.second->updated_ms; });
        ojson list = ojson::array();
        for (const auto& [h, t] : rows) {
            list.push_back({{"home_name", h->name},
                            {"home_path", h->path.string()},
                            {"id", t->id},
                            {"title", title_of(t->id)},
                            {"cwd", "/work/project"},
                            {"updated_at_ms", t->updated_ms},
                            {"tokens_used", 1234},
                            {"rollout_path", t->rollout_path},
                            {"archived", false}});
        }
        return list.dump(2) + "\n";
    }

    // `session visibility check --json`: each home's threads in table order,
    // then its index ids and rollout ids without a thread, in id order.
    static std::string expected_check(const std::vector<Home>& homes)
    {
        ojson list = ojson::array();
        for (const auto& h : homes) {
            auto add = [&](const std::string& id, const char* issue, const std::string& detail) {
                list.push_back({{"home_name", h.name},
                                {"home_path", h.path.string()},
                                {"session_id", id},
                                {"issue", issue},
                                {"detail", detail}});
            };
            for (const auto& t : h.threads) {
                if (t.rollout_path.find("missing-") != std::string::npos)
                    add(t.id, "missing_rollout", "rollout not found: " + t.rollout_path);
                else if (!fs::path(t.rollout_path).is_absolute())
                    add(t.id, "relative_rollout_path", "rollout_path is relative: " + t.rollout_path);
                if (t.hidden) add(t.id, "hidden_preview", "preview is empty; Codex hides the session");
            }
            for (const char* id : {"gone-1", "gone-2"})
                add(id, "orphan_index", "session_index.jsonl entry has no SQLite thread");
            for (std::string id : {"shared-" + h.name, std::string("stray-a"), std::string("stray-b")})
                add(id, "orphan_rollout", "rollout file has no SQLite thread");
        }
        return list.dump(2) + "\n";
    }

    // `session trash-list --json`: the newest deletion first, ties in home
    // order and then folder order.
    static std::vector<std::string> expected_trash_ids(const std::vector<Home>& homes)
    {
        std::vector<TrashEntry> entries;
        for (const auto& h : homes) {
            std::map<std::string, const TrashEntry*> by_folder;
            for (const auto& e : h.trash) by_folder[e.folder] = &e;
            for (const auto& e : fs::directory_iterator(h.path / "ovik-trash"))
                entries.push_back(*by_folder.at(e.path().filename().string()));
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.deleted_at > b.deleted_at; });
        std::vector<std::string> ids;
        for (const auto& e : entries) ids.push_back(e.id);
        return ids;
    }
};

TEST_F(SessionScaleE2E, ListingsKeepTheirFormAndTheirMemoryAsThreadsGrow)
{
    using Check = std::function<void(const std::string& out, const std::vector<Home>& homes)>;
    struct Command {
        std::vector<std::string> args;
        Check check;
    };
    const std::vector<Command> commands{
        {{"session", "list", "--all-homes", "--json"},
         [](const std::string& out, const std::vector<Home>& homes) { EXPECT_EQ(out, expected_list(homes)); }},
        {{"session", "list", "--all-homes"},
         [](const std::string& out, const std::vector<Home>& homes) {
             // The header, then one line per thread in the order of the JSON list.
             auto list = nlohmann::json::parse(expected_list(homes));
             std::vector<std::string> lines;
             for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
                 lines.push_back(out.substr(at, nl - at));
             ASSERT_EQ(lines.size(), list.size() + 1);
             EXPECT_EQ(lines[0].rfind("ID ", 0), 0u);
             for (size_t i = 0; i < list.size(); ++i)
                 ASSERT_EQ(lines[i + 1].substr(0, 23), fmt::format("{:<22} ", list[i]["id"].get<std::string>()));
         }},
        {{"session", "visibility", "check", "--all-homes", "--json"},
         [](const std::string& out, const std::vector<Home>& homes) { EXPECT_EQ(out, expected_check(homes)); }},
        {{"session", "visibility", "check", "--all-homes"},
         [](const std::string& out, const std::vector<Home>& homes) {
             auto issues = nlohmann::json::parse(expected_check(homes));
             EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(issues.size() + 1));
             EXPECT_EQ(out.rfind("Home         Session                Issue              Detail\n", 0), 0u);
         }},
        {{"session", "trash-list", "--all-homes", "--json"},
         [](const std::string& out, const std::vector<Home>& homes) {
             auto trash = nlohmann::json::parse(out);
             std::vector<std::string> ids;
             for (const auto& e : trash) ids.push_back(e["session_id"]);
             EXPECT_EQ(ids, expected_trash_ids(homes));
             EXPECT_EQ(trash[0]["title"].get<std::string>(), title_of(ids[0]));
         }},
    };

    std::map<int, std::vector<long>> peak_kb;
    for (int count : {200, 2000}) {
        SCOPED_TRACE(fmt::format("{} threads per home", count));
        Sandbox sb;
        fs::create_directories(sb.codex_home());
        const std::vector<Home> homes = make_homes(sb, count);
        for (const auto& command : commands) {
            RunResult r = sb.run(command.args);
            ASSERT_EQ(r.status, 0) << command.args[1] << ": " << r.err;
            peak_kb[count].push_back(r.peak_rss_kb);
            command.check(r.out, homes);
        }
    }

    // Ten times the threads (some 40 MB more of rows, issues and manifests):
    // the same peak, give or take what the allocator keeps.
    constexpr long slack_kb = 4 * 1024;
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_LE(peak_kb[2000][i], peak_kb[200][i] + slack_kb)
            << fmt::format("{}: peak {} KB at 200 threads per home, {} KB at 2000", fmt::join(commands[i].args, " "),
                           peak_kb[200][i], peak_kb[2000][i]);
    }
}

}  // namespace
