// `session sync-threads`: every home receives the threads (rollout file, row
// and, on the old schema, index line) that another home has and it lacks, and
// a copy that lags behind the conversation's continuation elsewhere is brought
// up to date. Rows are copied whole and point at the copied file by its
// absolute path. A session Codex is still writing is left for a later run:
// a copy taken mid-turn would be a truncated conversation.
#include "platform/open_files.hpp"
#include "platform/files.hpp"
#include "session/commands.hpp"
#include "session/home_paths.hpp"
#include "session/home_set.hpp"
#include "session/list.hpp"
#include "session/rollout_files.hpp"
#include "session/rollout_reader.hpp"
#include "session/session_index.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// A rollout changed this recently may be in the middle of a turn.
constexpr int64_t quiet_millis = 60 * 1000;

struct SyncThreadAction {
    std::string session_id;
    std::string source_home;
    std::string target_home;
    std::string action;
    std::string detail;
};

// One home's session data, its database opened once for the whole run.
struct HomeState {
    const HomeTarget* home;
    std::optional<StateDb> db;
    std::vector<ThreadRowData> rows;
    std::set<std::string> ids;
    std::set<std::string> index_ids;
    bool current_schema = false;
};

// A file's size and modification time, to notice it changing under us.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified_ms = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file)
{
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(time);
    return FileStamp{size, std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count()};
}

// One home's copy of a thread.
struct Holder {
    size_t home;  // index into the home states
    const ThreadRowData* row;
    std::optional<fs::path> file;
    std::optional<FileStamp> stamp;
    std::optional<uint64_t> content_size;  // decompressed, measured when needed
};

enum class Relation { Same, Prefix, Extends, Diverged };

Error read_error(Error e, const fs::path& file)
{
    return e.context(fmt::format("读取 rollout 失败: {}", path_to_string(file)));
}

uint64_t content_size(Holder& h)
{
    if (!h.content_size) {
        try {
            h.content_size = rollout_content_size(*h.file);
        } catch (Error& e) {
            throw read_error(e, *h.file);
        }
    }
    return *h.content_size;
}

// Whether the first `length` bytes of the two rollouts' text agree.
bool same_prefix(const fs::path& a, const fs::path& b, uint64_t length)
{
    constexpr size_t chunk = 64 * 1024;
    std::vector<char> buf_a(chunk), buf_b(chunk);
    std::optional<RolloutStream> sa, sb;
    try {
        sa.emplace(a);
    } catch (Error& e) {
        throw read_error(e, a);
    }
    try {
        sb.emplace(b);
    } catch (Error& e) {
        throw read_error(e, b);
    }
    // Fills `buf` with exactly `want` bytes unless the text ends first.
    auto fill = [](RolloutStream& s, const fs::path& file, char* buf, size_t want) {
        size_t got = 0;
        try {
            while (got < want) {
                size_t n = s.read(buf + got, want - got);
                if (n == 0) break;
                got += n;
            }
        } catch (Error& e) {
            throw read_error(e, file);
        }
        return got;
    };
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk));
        if (fill(*sa, a, buf_a.data(), want) != want || fill(*sb, b, buf_b.data(), want) != want) return false;
        if (std::memcmp(buf_a.data(), buf_b.data(), want) != 0) return false;
        length -= want;
    }
    return true;
}

// The last bytes of a file as stored (compressed or not); nothing when the
// file cannot be read there (it shrank or went away).
std::optional<std::string> file_tail(const fs::path& file, uint64_t size)
{
    constexpr uint64_t tail = 4096;
    std::string out(static_cast<size_t>(std::min(size, tail)), '\0');
    std::FILE* f = nullptr;
    try {
        f = platform::open_regular_file(file);
    } catch (const Error&) {
        return std::nullopt;
    }
    bool ok = std::fseek(f, static_cast<long>(size - out.size()), SEEK_SET) == 0 &&
              std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    if (!ok) return std::nullopt;
    return out;
}

// Files of the same form and size whose last bytes agree are the same
// conversation: a conversation continued elsewhere ends differently.
bool quick_same(const Holder& a, const Holder& b)
{
    if (is_compressed_rollout(*a.file) != is_compressed_rollout(*b.file) || a.stamp->size != b.stamp->size)
        return false;
    auto tail_a = file_tail(*a.file, a.stamp->size);
    return tail_a && tail_a == file_tail(*b.file, b.stamp->size);
}

// How `h`'s rollout stands to `other`'s: the same text, a strict prefix of
// it, a strict extension of it, or neither.
Relation relation(Holder& h, Holder& other)
{
    if (quick_same(h, other)) return Relation::Same;
    uint64_t mine = content_size(h), theirs = content_size(other);
    if (mine == theirs) return same_prefix(*h.file, *other.file, mine) ? Relation::Same : Relation::Diverged;
    uint64_t shorter = std::min(mine, theirs);
    if (!same_prefix(*h.file, *other.file, shorter)) return Relation::Diverged;
    return mine < theirs ? Relation::Prefix : Relation::Extends;
}

class InUse {
public:
    // Whether Codex may still be writing the file: changed within the last
    // minute, or held open by one of the user's processes.
    bool operator()(const Holder& h)
    {
        if (!h.stamp || h.stamp->modified_ms > now_ - quiet_millis) return true;
        if (!scanned_) {
            open_ = platform::files_open_by_own_processes();
            scanned_ = true;
        }
        if (!open_) return false;
        auto id = platform::file_id(*h.file);
        return id && open_->count(*id);
    }

private:
    int64_t now_ = clock::now_millis();
    bool scanned_ = false;
    std::optional<std::set<platform::FileId>> open_;
};

// Where a new copy goes in the target: the same place relative to the home
// when that is free, else the sync folder of the source home.
fs::path target_file_for(const HomeTarget& source, const HomeTarget& target, const fs::path& source_rollout)
{
    fs::path candidate{relative_path(source.path, source_rollout)};
    if (!candidate.is_absolute()) candidate = target.path / candidate;
    // The row names a compressed rollout without its ".zst": a file in either
    // form takes the place.
    fs::path other_form = candidate;
    if (is_compressed_rollout(candidate)) other_form.replace_extension();
    else other_form += ".zst";
    if (!file_exists(candidate) && !file_exists(other_form)) return candidate;
    std::string name = source_rollout.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) name = "rollout.jsonl";
    return target.path / "sessions" / "ovik-sync" / sanitize_segment(source.name) / name;
}

// A rollout's form (plain or compressed) changed to that of `like`.
fs::path in_form_of(fs::path file, const fs::path& like)
{
    bool compressed = is_compressed_rollout(file);
    if (compressed == is_compressed_rollout(like)) return file;
    if (compressed) return file.replace_extension();
    file += ".zst";
    return file;
}

class Syncer {
public:
    Syncer(std::vector<HomeState>& states, bool dry_run) : states_(states), dry_run_(dry_run), backups_()
    {
        for (const auto& s : states_) backups_.emplace_back(s.home->path);
    }

    void run()
    {
        // Every thread once, in the order first seen, with each home that holds
        // it; gathered before any change, so a copy made now is no source.
        std::vector<std::string> order;
        std::map<std::string, std::vector<Holder>> holders;
        for (size_t i = 0; i < states_.size(); ++i) {
            for (const auto& row : states_[i].rows) {
                auto& list = holders[row.id];
                if (list.empty()) order.push_back(row.id);
                Holder h{i, &row, find_rollout_file(states_[i].home->path, row.rollout_path), std::nullopt,
                         std::nullopt};
                if (h.file) h.stamp = stamp_of(*h.file);
                if (!h.stamp) h.file.reset();
                list.push_back(std::move(h));
            }
        }
        actions_.resize(states_.size());
        for (const auto& id : order) sync_thread(id, holders[id]);
    }

    std::vector<SyncThreadAction> actions() const
    {
        std::vector<SyncThreadAction> out;
        for (const auto& list : actions_) out.insert(out.end(), list.begin(), list.end());
        return out;
    }

private:
    void record(size_t target, const Holder& source, const std::string& id, std::string action, std::string detail)
    {
        actions_[target].push_back(
            {id, states_[source.home].home->name, states_[target].home->name, std::move(action), std::move(detail)});
    }
    void record_skip(size_t target, const Holder& source, const std::string& id, const char* why)
    {
        record(target, source, id, "skip", why);
    }

    void sync_thread(const std::string& id, std::vector<Holder>& holders)
    {
        std::vector<size_t> missing;
        for (size_t t = 0; t < states_.size(); ++t)
            if (states_[t].db && !states_[t].ids.count(id)) missing.push_back(t);

        std::vector<Holder*> present;
        for (auto& h : holders)
            if (h.file) present.push_back(&h);
        if (present.empty()) {
            for (size_t t : missing) record_skip(t, holders.front(), id, "source rollout missing");
            return;
        }

        // A difference between copies of a session in use is the turn still
        // being written: nothing is compared or copied until it is quiet.
        bool differs = !missing.empty();
        for (Holder* h : present) differs = differs || !quick_same(*h, *present.front());
        if (!differs) return;
        bool busy = false;
        for (Holder* h : present) busy = busy || in_use_(*h);
        if (busy) {
            for (size_t t : missing) record_skip(t, *present.front(), id, "session in use");
            for (Holder* h : present)
                if (h != present.front() && !quick_same(*h, *present.front()))
                    record_skip(h->home, *present.front(), id, "session in use");
            return;
        }

        // The newest state of the conversation: the first copy, or a copy
        // elsewhere that continues it.
        std::map<std::pair<Holder*, Holder*>, Relation> known;
        auto related = [&](Holder* h, Holder* other) {
            auto key = std::make_pair(h, other);
            auto it = known.find(key);
            if (it == known.end()) it = known.emplace(key, relation(*h, *other)).first;
            return it->second;
        };
        Holder* best = present.front();
        for (Holder* h : present)
            if (h != best && related(h, best) == Relation::Extends) best = h;
        for (Holder* h : present) {
            if (h == best || !states_[h->home].db) continue;
            Relation r = related(h, best);
            if (r == Relation::Prefix) update(*h, *best, id);
            else if (r == Relation::Diverged) record_skip(h->home, *best, id, "diverged");
        }
        for (size_t t : missing) copy_new(t, *best, id);
    }

    void copy_new(size_t target, const Holder& source, const std::string& id)
    {
        HomeState& state = states_[target];
        const HomeTarget& src_home = *states_[source.home].home;
        fs::path target_file = target_file_for(src_home, *state.home, *source.file);
        ThreadRowData row = *source.row;
        row.rollout_path = stored_rollout_path(target_file);
        if (dry_run_) {
            record(target, source, id, "would_sync", row.rollout_path);
            return;
        }
        backups_[target].before_change();
        create_rollout_dir(target_file);
        auto staged = stage(source, target_file);
        if (!staged) {
            record_skip(target, source, id, file_exists(*source.file) ? "session in use" : "source rollout missing");
            return;
        }
        staged->commit();
        state.db->upsert(row);
        // On Codex's current schema the index only logs renames: a line would
        // rename the copy to its title, over the `name` its row already carries.
        if (!state.current_schema && !state.index_ids.count(id))
            append_session_index_entry(state.home->path, index_entry_from_thread(row));
        record(target, source, id, "synced", row.rollout_path);
    }

    // The lagging copy `h` replaced by the longer `source`, row and all.
    void update(Holder& h, const Holder& source, const std::string& id)
    {
        HomeState& state = states_[h.home];
        fs::path target_file = in_form_of(*h.file, *source.file);
        ThreadRowData row = *source.row;
        row.rollout_path = stored_rollout_path(target_file);
        if (dry_run_) {
            record(h.home, source, id, "would_update", row.rollout_path);
            return;
        }
        backups_[h.home].before_change();
        auto staged = stage(source, target_file);
        // The lagging copy must still be the one compared: Codex may have
        // continued it here in the meantime.
        if (!staged || stamp_of(*h.file) != h.stamp) {
            record_skip(h.home, source, id, "session in use");
            return;
        }
        staged->commit();
        if (target_file != *h.file) {
            std::error_code ec;
            fs::remove(*h.file, ec);
        }
        state.db->upsert(row);
        record(h.home, source, id, "updated", row.rollout_path);
    }

    // A whole copy of the source's rollout beside `target_file`, or nothing
    // when the source vanished or changed while it was copied.
    std::unique_ptr<StagedCopy> stage(const Holder& source, const fs::path& target_file)
    {
        std::unique_ptr<StagedCopy> staged;
        std::string context = fmt::format("复制 rollout 失败: source={}, target={}", path_to_string(*source.file),
                                          path_to_string(target_file));
        try {
            staged = std::make_unique<StagedCopy>(*source.file, target_file);
        } catch (Error& e) {
            if (!file_exists(*source.file)) return nullptr;
            throw e.context(context);
        }
        if (stamp_of(*source.file) != source.stamp) return nullptr;
        return staged;
    }

    std::vector<HomeState>& states_;
    bool dry_run_;
    std::vector<StateBackupOnce> backups_;
    std::vector<std::vector<SyncThreadAction>> actions_;
    InUse in_use_;
};

void print_actions(const std::vector<SyncThreadAction>& actions, bool json, FILE* out)
{
    auto to_json = [](const SyncThreadAction& a) {
        ojson item = ojson::object();
        item["session_id"] = a.session_id;
        item["source_home"] = a.source_home;
        item["target_home"] = a.target_home;
        item["action"] = a.action;
        item["detail"] = a.detail;
        return item;
    };
    print_list(
        actions, json, to_json, "所有 home 的会话线程已经一致。\n", "",
        [](const SyncThreadAction& a) {
            return fmt::format("{} -> {} {}: {}\n", a.source_home, a.target_home, a.session_id, a.action);
        },
        out);
}

}  // namespace

void sync_threads(const platform::Context& ctx, bool all_homes, bool dry_run, bool json)
{
    // Without --all-homes only the default home is looked at: nothing to sync it with.
    if (!all_homes)
        fail(
            "sync-threads 在多个 home 之间同步会话，需要 --all-homes：它会处理 ovik.toml 里登记的每个 home"
            "（`ovik home list` 列出它们）");
    std::vector<HomeTarget> targets = homes(ctx.home, all_homes);
    if (targets.size() < 2) fail("sync-threads 至少需要两个 home，请先用 `ovik home create` 添加实例");

    std::vector<HomeState> states;
    states.reserve(targets.size());
    for (const auto& home : targets) {
        HomeState state{&home, std::nullopt, {}, {}, {}, false};
        // A home where Codex never ran has no database to take the rows: writing
        // there would leave an empty database and stray rollouts, then fail.
        if (file_exists(state_db_path(home.path))) {
            state.db.emplace(StateDb::open(home.path));
            state.rows = state.db->read_all();
            state.current_schema = state.db->current_schema();
            for (const auto& row : state.rows) state.ids.insert(row.id);
        } else {
            fmt::print(ctx.err, "提示: home {} 没有 state_5.sqlite，已跳过。\n", home.name);
        }
        state.index_ids = read_session_index_ids(home.path);
        states.push_back(std::move(state));
    }

    Syncer syncer(states, dry_run);
    syncer.run();
    print_actions(syncer.actions(), json, ctx.out);
}

}  // namespace ovik::session
