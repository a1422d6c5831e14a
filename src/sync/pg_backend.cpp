/*
 * Keeps the sync server's users, sessions, per-user state documents, their backups and login
 * failures in PostgreSQL, so several server processes can share one database. Each PgBackend call
 * runs through with_connection, which borrows a connection from Pool. If a reused idle connection
 * turns out to be cut before any work ran, it retries once, and it records in a thread-local flag
 * whether a failure meant the database was unreachable. Writes to states or sessions send a
 * notification on one of two channels. A Listener thread turns those into Cache invalidations.
 * Reads consult the Cache first and take a Ticket before going to the database, so a copy read
 * before an invalidation is never stored.
 */
#include "sync/pg_backend.hpp"

#include "platform/postgres.hpp"
#include "sync/login_limits.hpp"
#include "sync/server_store.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace ovik::sync {

namespace {

using platform::PgConnection;
using platform::PgRow;
using platform::PgValue;

// Used both for LISTEN and for pg_notify. A state notification carries the username as payload; a
// session notification carries an empty payload and clears every cached token.
constexpr const char* kStateChannel = "ovik_state";
constexpr const char* kSessionChannel = "ovik_sessions";

// Run only when ovik_schema holds no version. The users seq gives snapshot order, sessions seq
// orders the trimming to kMaxSessionsPerUser, and login failure kinds 0, 1 and 2 are the pair,
// address and user keys.
constexpr const char* kCreateSchema = R"(
CREATE TABLE ovik_users (
    username text PRIMARY KEY,
    salt text NOT NULL,
    password_hash text NOT NULL,
    created_at bigint NOT NULL,
    seq bigserial NOT NULL,
    password_method text NOT NULL DEFAULT ''
);
CREATE TABLE ovik_sessions (
    seq bigserial PRIMARY KEY,
    username text NOT NULL,
    token_hash text NOT NULL,
    created_at bigint NOT NULL
);
CREATE INDEX ovik_sessions_token ON ovik_sessions (token_hash);
CREATE INDEX ovik_sessions_user ON ovik_sessions (username, seq);
CREATE TABLE ovik_states (
    username text PRIMARY KEY,
    revision bigint NOT NULL,
    updated_at bigint NOT NULL,
    document text NOT NULL
);
CREATE TABLE ovik_state_backups (
    username text NOT NULL,
    stamp text NOT NULL,
    document text NOT NULL,
    PRIMARY KEY (username, stamp)
);
CREATE TABLE ovik_login_failures (
    kind smallint NOT NULL,
    key text NOT NULL,
    at_ms bigint NOT NULL
);
CREATE INDEX ovik_login_failures_key ON ovik_login_failures (kind, key);
CREATE INDEX ovik_login_failures_at ON ovik_login_failures (at_ms);
)";

// Set by each call into the backend on its thread: whether its failure was the database being away.
thread_local bool t_unreachable = false;

int64_t to_int(const PgValue& v)
{
    // SQL NULL reads as 0; non-numeric text makes std::stoll throw.
    return v ? std::stoll(*v) : 0;
}

std::string text_of(const PgValue& v)
{
    // SQL NULL reads as the empty string.
    return v.value_or("");
}

std::string num(int64_t v)
{
    return std::to_string(v);
}

int64_t now_ms()
{
    using namespace std::chrono;
    // Wall-clock time, so login failure times written by one process compare with those written by
    // another.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What the states table holds for a user without a row: the empty document.
AccountSyncState state_of(const PgRow& row)
{
    // Callers must select revision, updated_at and document as the first three columns; any
    // further column is ignored.
    AccountSyncState state = sync_state_from_toml(text_of(row[2]));
    // Stored in a signed bigint and cast back to the unsigned revision.
    state.revision = static_cast<uint64_t>(to_int(row[0]));
    state.updated_at = to_int(row[1]);
    return state;
}

// Idle connections for the serving threads; a broken one is dropped, not returned.
class Pool {
public:
    explicit Pool(std::string url) : url_(std::move(url)) {}

    // `reused` tells with_connection whether the connection came from the idle list, which is
    // taken last-in first-out. A new connection is opened outside the lock, so a slow connect does
    // not hold up other threads; its constructor may throw.
    std::unique_ptr<PgConnection> take(bool& reused)
    {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto conn = std::move(idle_.back());
                idle_.pop_back();
                reused = true;
                return conn;
            }
        }
        reused = false;
        return std::make_unique<PgConnection>(url_);
    }

    void give_back(std::unique_ptr<PgConnection> conn)
    {
        // A broken connection is destroyed here instead of being pooled.
        if (conn->broken()) return;
        std::lock_guard lock(mutex_);
        // Past kMaxIdle the returned connection is simply destroyed.
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
    }

    void drop_idle()
    {
        std::lock_guard lock(mutex_);
        // Called when one connection was found lost, so later takes open new connections instead
        // of picking up others from the same idle list.
        idle_.clear();
    }

    const std::string& url() const { return url_; }

private:
    static constexpr size_t kMaxIdle = 16;
    std::string url_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
};

// A monotonic clock, used only inside this process for freshness and ping timing.
int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The copies a process keeps while it hears every write's notification.
// Each user's entry carries an epoch that every notification for the user
// raises: a copy read before a notification is never kept after it. Copies
// are used only while the listener has recently confirmed that it heard
// everything sent up to a point less than kFreshMs ago, so a listener cut off
// without noticing (a network gone silent) cannot keep a stale copy in use.
class Cache {
public:
    // With pings every kPingMs (250), a healthy listener confirms about every 250 ms plus the
    // round trip. For example, with heard(1000) and no later confirmation, copies are served until
    // steady time 1749.
    static constexpr int64_t kFreshMs = 750;

    // Taken at the start of a read, before the database is queried, and handed to keep_state or
    // keep_token afterwards.
    struct Ticket {
        bool live = false;
        uint64_t epoch = 0;
    };

    // Fills the ticket even on a miss, so a later keep compares against the epoch as it stood now.
    // An entry made only by state_changed has a null doc and also reads as a miss.
    std::shared_ptr<const StateDocument> state(const std::string& username, Ticket& ticket)
    {
        std::shared_lock lock(mutex_);
        ticket.live = live_;
        auto it = states_.find(username);
        ticket.epoch = it == states_.end() ? 0 : it->second.epoch;
        return fresh() && it != states_.end() ? it->second.doc : nullptr;
    }

    void keep_state(const std::string& username, const Ticket& ticket, std::shared_ptr<const StateDocument> doc)
    {
        if (!ticket.live) return;
        std::unique_lock lock(mutex_);
        // An absent user counts as epoch 0, the same as a ticket taken when no entry existed.
        if (!live_ || ticket.epoch != epoch_of(username)) return;
        // At the bound the whole map is emptied rather than one entry evicted.
        if (states_.size() >= kMaxEntries) states_.clear();
        // operator[] creates the entry with epoch 0 when it is absent.
        states_[username].doc = std::move(doc);
    }

    std::optional<std::string> user_of_token(const std::string& token_hash, Ticket& ticket)
    {
        std::shared_lock lock(mutex_);
        // One epoch for all tokens, because session notifications do not say which token changed.
        ticket = {live_, token_epoch_};
        if (!fresh()) return std::nullopt;
        auto it = tokens_.find(token_hash);
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }

    void keep_token(const std::string& token_hash, const Ticket& ticket, const std::string& username)
    {
        if (!ticket.live) return;
        std::unique_lock lock(mutex_);
        // Any session notification since the ticket was taken refuses the store.
        if (!live_ || ticket.epoch != token_epoch_) return;
        if (tokens_.size() >= kMaxEntries) tokens_.clear();
        tokens_[token_hash] = username;
    }

    void state_changed(const std::string& username)
    {
        std::unique_lock lock(mutex_);
        // Creates the entry even for a user never cached, so the raised epoch (0 to 1) refuses a
        // read already in flight.
        auto& entry = states_[username];
        entry.doc.reset();
        ++entry.epoch;
    }

    void sessions_changed()
    {
        std::unique_lock lock(mutex_);
        // Every token is dropped, since the notification does not name the ended sessions.
        tokens_.clear();
        ++token_epoch_;
    }

    // Every notification sent before `sent_ms` (steady_ms()) has been applied.
    void heard(int64_t sent_ms) { heard_ms_ = sent_ms; }

    // Forgets everything; copies are kept again only while `live`.
    void reset(bool live)
    {
        // Counts as heard now, so after reset(true) copies may be served for up to kFreshMs before
        // the first ping is confirmed.
        heard_ms_ = steady_ms();
        std::unique_lock lock(mutex_);
        // Epochs are raised rather than the map cleared, so tickets taken before the reset cannot
        // store their copies.
        for (auto& [name, entry] : states_) {
            entry.doc.reset();
            ++entry.epoch;
        }
        tokens_.clear();
        ++token_epoch_;
        live_ = live;
    }

private:
    static constexpr size_t kMaxEntries = 100000;
    struct Entry {
        uint64_t epoch = 0;
        std::shared_ptr<const StateDocument> doc;
    };
    // Example: heard at 1000, so at 1749 the cache is fresh and at 1750 it is not.
    bool fresh() const { return live_ && steady_ms() - heard_ms_ < kFreshMs; }

    uint64_t epoch_of(const std::string& username) const
    {
        auto it = states_.find(username);
        return it == states_.end() ? 0 : it->second.epoch;
    }

    std::shared_mutex mutex_;
    bool live_ = false;
    std::unordered_map<std::string, Entry> states_;
    std::unordered_map<std::string, std::string> tokens_;
    uint64_t token_epoch_ = 0;
    std::atomic<int64_t> heard_ms_{0};
};

// A thread that LISTENs on a connection of its own and turns notifications
// into cache invalidations; when the connection breaks the cache stops being
// used until a new one listens again.
class Listener {
public:
    // The eventfd is non-blocking; writing to it wakes the poll in listen or wait.
    Listener(std::string url, Cache& cache, LogSink& log)
        : url_(std::move(url)), cache_(cache), log_(log), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // Runs immediately. Every member it uses is initialized before the constructor body.
        thread_ = std::thread([this] { run(); });
    }

    ~Listener()
    {
        // Setting stop_ and then writing to the eventfd makes any poll in progress return at once,
        // so join does not wait out a timeout.
        stop_ = true;
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

private:
    void run()
    {
        // True once a loss has been logged, so reconnect failures every 500 ms log only once and
        // recovery is logged only after a loss.
        bool reported = false;
        while (!stop_) {
            try {
                PgConnection conn(url_);
                conn.exec(fmt::format("LISTEN {}; LISTEN {}", kStateChannel, kSessionChannel).c_str());
                // Listening from here on: whatever was written before is read afresh.
                cache_.reset(true);
                if (reported) log("database notifications: listening again");
                reported = false;
                listen(conn);
            } catch (const Error& e) {
                if (!reported && !stop_) log("database notifications lost, reading from the database: " + e.one_line());
                reported = true;
            }
            // Reached after a stop or a failure. Copies stay unused until the next LISTEN
            // succeeds.
            cache_.reset(false);
            // Pause between reconnect attempts, cut short by the destructor.
            wait(std::chrono::milliseconds(500));
        }
    }

    // Applies notifications as they come, and every kPingMs asks the server a
    // question: its answer comes after every notification sent before it.
    void listen(PgConnection& conn)
    {
        // Starting at 0 gives a zero timeout, so the first ping goes out at once and confirms
        // freshness right after connecting.
        int64_t next_ping = 0;
        while (!stop_) {
            pollfd fds[2] = {{conn.socket(), POLLIN, 0}, {wake_, POLLIN, 0}};
            // Sleeps only until the next ping is due, never a negative time.
            int timeout = static_cast<int>(std::max<int64_t>(0, next_ping - steady_ms()));
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, timeout) < 0) continue;
            // The eventfd only becomes readable from the destructor, so listen returns and run
            // sees stop_.
            if (fds[1].revents) return;
            if (fds[0].revents) apply(conn);
            if (steady_ms() < next_ping) continue;
            // Taken before the query: the answer follows every notification sent before this
            // moment, so heard() never overstates. A failing exec throws to run's catch.
            int64_t sent = steady_ms();
            conn.exec("SELECT 1");
            // Collects notifications that arrived together with the answer before freshness is
            // confirmed.
            apply(conn);
            cache_.heard(sent);
            next_ping = sent + kPingMs;
        }
    }

    void apply(PgConnection& conn)
    {
        for (const platform::PgNotification& n : conn.notifications()) {
            // Only the two channels are listened to, so everything else is a session change.
            if (n.channel == kStateChannel) cache_.state_changed(n.payload);
            else cache_.sessions_changed();
        }
    }

    static constexpr int64_t kPingMs = 250;

    void wait(std::chrono::milliseconds delay)
    {
        pollfd fd{wake_, POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(delay.count()));
    }

    void log(const std::string& line)
    {
        // An empty LogSink drops the line.
        if (log_) log_(line + "\n");
    }

    std::string url_;
    Cache& cache_;
    LogSink& log_;
    int wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PgBackend final : public ServerBackend {
public:
    PgBackend(const std::string& url, LogSink log) : pool_(url), log_(std::move(log))
    {
        // The schema must be ready before the listener starts. A failure gets context naming the
        // database with mask_database_url applied to the URL.
        with_context(fmt::format("准备数据库失败: {}", platform::mask_database_url(url)), [&] { prepare_schema(); });
        // Created last: the Listener holds references to cache_ and log_.
        listener_ = std::make_unique<Listener>(url, cache_, log_);
    }

    std::optional<ServerUser> find_user(const std::string& username) override
    {
        // Columns in the order user_of reads them.
        auto rows = read(
            "SELECT username, salt, password_hash, created_at, password_method FROM ovik_users WHERE username = $1",
            {username});
        if (rows.empty()) return std::nullopt;
        return user_of(rows[0]);
    }

    void put_user(const ServerUser& user) override
    {
        // The user and its state row are written in one transaction; ensure_state leaves an
        // existing state untouched.
        transaction([&](PgConnection& c) {
            upsert_user(c, user);
            ensure_state(c, user.username);
        });
    }

    bool replace_user(const ServerUser& expected, const ServerUser& next) override
    {
        bool replaced = false;
        transaction([&](PgConnection& c) {
            // A compare-and-swap on the password hash, keyed by next.username. RETURNING yields a
            // row only when the update happened, so false means the user is missing or its hash
            // changed meanwhile. created_at is left as it was.
            replaced = !c.exec(
                             "UPDATE ovik_users SET salt = $3, password_hash = $4, password_method = $5 "
                             "WHERE username = $1 AND password_hash = $2 RETURNING username",
                             {next.username, expected.password_hash, next.salt, next.password_hash,
                              next.password_method})
                            .empty();
        });
        return replaced;
    }

    void add_session(const ServerSession& session) override
    {
        transaction([&](PgConnection& c) {
            // One login of a user at a time, across processes, so the bound holds.
            c.exec("SELECT pg_advisory_xact_lock(hashtext('ovik-session:' || $1))", {session.username});
            // Insert first, then trim. For example, with a limit of 3 and seqs 10, 11 and 12
            // present, inserting 13 deletes 10.
            c.exec("INSERT INTO ovik_sessions (username, token_hash, created_at) VALUES ($1, $2, $3)",
                   {session.username, session.token_hash, num(session.created_at)});
            auto ended = c.exec(
                "DELETE FROM ovik_sessions WHERE username = $1 AND seq NOT IN "
                "(SELECT seq FROM ovik_sessions WHERE username = $1 ORDER BY seq DESC LIMIT $2) "
                "RETURNING seq",
                {session.username, num(kMaxSessionsPerUser)});
            // Only deletions need a notification: a new token cannot be in any cache yet.
            // PostgreSQL delivers the notification only on commit.
            if (!ended.empty()) c.exec("SELECT pg_notify($1, '')", {std::string(kSessionChannel)});
            ensure_state(c, session.username);
        });
    }

    std::optional<std::string> user_of_token(const std::string& token_hash) override
    {
        Cache::Ticket ticket;
        // The ticket is taken before the database read, so a session notification arriving during
        // the read keeps a stale result out of the cache.
        if (auto cached = cache_.user_of_token(token_hash, ticket)) return cached;
        // If a token hash appears more than once, the oldest row's user is returned.
        auto rows = read("SELECT username FROM ovik_sessions WHERE token_hash = $1 ORDER BY seq LIMIT 1", {token_hash});
        if (rows.empty()) return std::nullopt;
        std::string username = text_of(rows[0][0]);
        cache_.keep_token(token_hash, ticket, username);
        return username;
    }

    std::shared_ptr<const StateDocument> state(const std::string& username) override
    {
        Cache::Ticket ticket;
        if (auto cached = cache_.state(username, ticket)) return cached;
        auto rows = read("SELECT revision, updated_at, document FROM ovik_states WHERE username = $1", {username});
        auto doc = std::make_shared<const StateDocument>(
            state_document(rows.empty() ? AccountSyncState{} : state_of(rows[0])));
        cache_.keep_state(username, ticket, doc);
        return doc;
    }

    std::shared_ptr<const StateDocument> update_state(const std::string& username, const Next& next) override
    {
        // Only the epoch is wanted. This write's own notification raises it, so the new document
        // is kept only if it gets here before the listener applies that notification; otherwise
        // the next read fetches it again.
        Cache::Ticket ticket;
        (void)cache_.state(username, ticket);
        std::shared_ptr<const StateDocument> doc;
        transaction([&](PgConnection& c) {
            // Makes sure the row exists before it is locked.
            ensure_state(c, username);
            // FOR UPDATE holds the row until commit, so pushes to one user from any process run
            // one after another.
            auto rows = c.exec("SELECT revision, updated_at, document FROM ovik_states WHERE username = $1 FOR UPDATE",
                               {username});
            if (rows.empty()) fail("用户同步状态缺失: {}", username);
            AccountSyncState current = state_of(rows[0]);
            // `next` may throw, which rolls the whole transaction back.
            AccountSyncState fresh = next(current);
            std::string stamp = clock::backup_stamp(clock::now());
            // Saves the document being replaced under the stamp. Two updates with the same stamp
            // leave only the later one's previous document.
            c.exec(
                "INSERT INTO ovik_state_backups (username, stamp, document) "
                "SELECT username, $2, document FROM ovik_states WHERE username = $1 "
                "ON CONFLICT (username, stamp) DO UPDATE SET document = EXCLUDED.document",
                {username, stamp});
            // Backups are ordered by the stamp text, and the newest kMaxBackups are kept.
            c.exec(
                "DELETE FROM ovik_state_backups WHERE username = $1 AND stamp NOT IN "
                "(SELECT stamp FROM ovik_state_backups WHERE username = $1 ORDER BY stamp DESC LIMIT $2)",
                {username, num(kMaxBackups)});
            // The revision read above is the one replaced: another writer could only have
            // changed it while holding the row, which this transaction holds.
            auto swapped = c.exec(
                "UPDATE ovik_states SET revision = $2, updated_at = $3, document = $4 "
                "WHERE username = $1 AND revision = $5 RETURNING revision",
                {username, num(static_cast<int64_t>(fresh.revision)), num(fresh.updated_at), sync_state_to_toml(fresh),
                 num(static_cast<int64_t>(current.revision))});
            if (swapped.size() != 1) fail("用户同步状态已被另一个进程修改: {}", username);
            // Sent on commit, so other processes drop their copies only once the new revision is
            // visible.
            c.exec("SELECT pg_notify($1, $2)", {std::string(kStateChannel), username});
            doc = std::make_shared<const StateDocument>(state_document(std::move(fresh)));
        });
        cache_.keep_state(username, ticket, doc);
        return doc;
    }

    std::optional<long long> login_retry_after(const std::string& username, const std::string& address) override
    {
        int64_t now = now_ms();
        int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(LoginLimits::kWindow).count();
        // Only failures inside the window, oldest first.
        auto rows = read(
            "SELECT kind, at_ms FROM ovik_login_failures WHERE at_ms > $4 AND "
            "((kind = 0 AND key = $1) OR (kind = 1 AND key = $2) OR (kind = 2 AND key = $3)) "
            "ORDER BY at_ms",
            {pair_key(username, address), address, username, num(now - window)});
        auto steady_now = LoginLimits::Clock::now();
        LoginLimits::Times lists[3];
        for (const PgRow& row : rows) {
            // Wall-clock times become steady time points by their age. For example, now=100000 and
            // at_ms=97000 give steady_now minus 3000 ms.
            int64_t kind = to_int(row[0]);
            // Rows of an unknown kind are ignored rather than indexed out of range.
            if (kind < 0 || kind > 2) continue;
            lists[kind].push_back(steady_now - std::chrono::milliseconds(now - to_int(row[1])));
        }
        const size_t keep[3] = {LoginLimits::kKeepPair, LoginLimits::kKeepAddress, LoginLimits::kKeepUser};
        for (int k = 0; k < 3; ++k)
            if (lists[k].size() > keep[k]) lists[k].erase(lists[k].begin(), lists[k].end() - keep[k]);
        return LoginLimits::wait_for(&lists[0], &lists[1], &lists[2], steady_now);
    }

    void login_failed(const std::string& username, const std::string& address) override
    {
        int64_t now = now_ms();
        int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(LoginLimits::kWindow).count();
        transaction([&](PgConnection& c) {
            // One row under each of the three keys, all with the same time.
            c.exec("INSERT INTO ovik_login_failures (kind, key, at_ms) VALUES (0, $1, $4), (1, $2, $4), (2, $3, $4)",
                   {pair_key(username, address), address, username, num(now)});
            // Failures older than the window count no more.
            c.exec("DELETE FROM ovik_login_failures WHERE at_ms <= $1", {num(now - window)});
        });
    }

    void login_succeeded(const std::string& username, const std::string& address) override
    {
        transaction([&](PgConnection& c) {
            // The address key (kind 1) stays, so failures from one address against other usernames
            // still count.
            c.exec("DELETE FROM ovik_login_failures WHERE (kind = 0 AND key = $1) OR (kind = 2 AND key = $2)",
                   {pair_key(username, address), username});
        });
    }

    // Reflects only the last call made on the calling thread, so ask on the same thread right
    // after the failing call.
    bool unreachable() const override { return t_unreachable; }

    ServerSnapshot snapshot() override
    {
        ServerSnapshot out;
        transaction([&](PgConnection& c) {
            for (const PgRow& r :
                 c.exec("SELECT username, salt, password_hash, created_at, password_method FROM ovik_users "
                        "ORDER BY seq"))
                out.config.users.push_back(user_of(r));
            for (const PgRow& r : c.exec("SELECT username, token_hash, created_at FROM ovik_sessions ORDER BY seq"))
                out.config.sessions.push_back({text_of(r[0]), text_of(r[1]), to_int(r[2])});
            // username is selected last so state_of can read the first three columns.
            for (const PgRow& r : c.exec("SELECT revision, updated_at, document, username FROM ovik_states"))
                out.states.emplace(text_of(r[3]), state_of(r));
            for (const PgRow& r :
                 c.exec("SELECT username, stamp, document FROM ovik_state_backups ORDER BY username, stamp"))
                out.backups.push_back({text_of(r[0]), text_of(r[1]), text_of(r[2])});
        });
        return out;
    }

    void restore(const ServerSnapshot& from) override
    {
        // Merges rather than replaces. Users are upserted, sessions are added only when their
        // token hash is absent, states are overwritten and existing backups are kept.
        transaction([&](PgConnection& c) {
            for (const ServerUser& u : from.config.users) upsert_user(c, u);
            for (const ServerSession& s : from.config.sessions)
                c.exec(
                    "INSERT INTO ovik_sessions (username, token_hash, created_at) SELECT $1, $2, $3 "
                    "WHERE NOT EXISTS (SELECT 1 FROM ovik_sessions WHERE token_hash = $2)",
                    {s.username, s.token_hash, num(s.created_at)});
            for (const auto& [username, state] : from.states) {
                c.exec(
                    "INSERT INTO ovik_states (username, revision, updated_at, document) VALUES ($1, $2, $3, $4) "
                    "ON CONFLICT (username) DO UPDATE SET revision = EXCLUDED.revision, "
                    "updated_at = EXCLUDED.updated_at, document = EXCLUDED.document",
                    {username, num(static_cast<int64_t>(state.revision)), num(state.updated_at),
                     sync_state_to_toml(state)});
                // Every process drops its copy of each restored user's state.
                c.exec("SELECT pg_notify($1, $2)", {std::string(kStateChannel), username});
            }
            for (const StateBackup& b : from.backups)
                c.exec(
                    "INSERT INTO ovik_state_backups (username, stamp, document) VALUES ($1, $2, $3) "
                    "ON CONFLICT DO NOTHING",
                    {b.username, b.stamp, b.document});
            // Users without a state in the snapshot get the empty one.
            for (const ServerUser& u : from.config.users) ensure_state(c, u.username);
            // Clears every process's cached tokens once, after all sessions are in.
            c.exec("SELECT pg_notify($1, '')", {std::string(kSessionChannel)});
        });
    }

private:
    static ServerUser user_of(const PgRow& r)
    {
        // Expects the columns username, salt, password_hash, created_at, password_method.
        return {text_of(r[0]), text_of(r[1]), text_of(r[2]), to_int(r[3]), text_of(r[4])};
    }

    static void upsert_user(PgConnection& c, const ServerUser& u)
    {
        c.exec(
            "INSERT INTO ovik_users (username, salt, password_hash, created_at, password_method) "
            "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (username) DO UPDATE SET salt = EXCLUDED.salt, "
            "password_hash = EXCLUDED.password_hash, created_at = EXCLUDED.created_at, "
            "password_method = EXCLUDED.password_method",
            {u.username, u.salt, u.password_hash, num(u.created_at), u.password_method});
    }

    // Usernames hold no spaces, so the pair cannot be confused with another.
    static std::string pair_key(const std::string& username, const std::string& address)
    {
        return username + " " + address;
    }

    static void ensure_state(PgConnection& c, const std::string& username)
    {
        // A new state starts at revision 0, updated_at 0 with the empty document; an existing row
        // is left as it is.
        c.exec(
            "INSERT INTO ovik_states (username, revision, updated_at, document) VALUES ($1, 0, 0, $2) "
            "ON CONFLICT DO NOTHING",
            {username, sync_state_to_toml({})});
    }

    void prepare_schema()
    {
        transaction([&](PgConnection& c) {
            // Two processes starting on an empty database create the tables once.
            c.exec("SELECT pg_advisory_xact_lock(hashtext('ovik-schema'))");
            // Kept apart from kCreateSchema so that its version row can tell an empty database
            // from a prepared one.
            c.exec("CREATE TABLE IF NOT EXISTS ovik_schema (version integer NOT NULL)");
            auto rows = c.exec("SELECT max(version) FROM ovik_schema");
            // max() over an empty table returns one row holding NULL, which is the empty-database
            // case.
            if (rows.empty() || !rows[0][0]) {
                c.exec(kCreateSchema);
                c.exec("INSERT INTO ovik_schema (version) VALUES ($1)", {num(kSchemaVersion)});
                return;
            }
            int64_t version = to_int(rows[0][0]);
            // A newer schema is refused before anything is altered, and the transaction rolls
            // back.
            if (version > kSchemaVersion)
                fail("数据库结构版本 {} 比本程序支持的 {} 新，请升级 ovik", version, kSchemaVersion);
            // Tables made before the column existed, whose users all hold the old hashes. Looked up
            // first: the change would lock the table against every other process's logins.
            if (c.exec("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                       "AND table_name = 'ovik_users' AND column_name = 'password_method'")
                    .empty())
                c.exec("ALTER TABLE ovik_users ADD COLUMN password_method text NOT NULL DEFAULT ''");
        });
    }

    // Runs `work` on a pooled connection. A connection that was lying idle may
    // have been cut since; when its first statement finds that, nothing was
    // done and it runs once more on a new connection.
    template <typename F>
    void with_connection(F work)
    {
        // Cleared first, so a stale flag from an earlier call never shows.
        t_unreachable = false;
        for (int attempt = 0;; ++attempt) {
            bool reused = false;
            std::unique_ptr<PgConnection> conn;
            try {
                conn = pool_.take(reused);
            } catch (const Error&) {
                // Failing to open a connection means the database is unreachable.
                t_unreachable = true;
                throw;
            }
            bool started = false;
            try {
                // `started` is set by transaction once BEGIN succeeds; read never sets it, and its
                // single statement may simply run again.
                work(*conn, started);
                pool_.give_back(std::move(conn));
                return;
            } catch (...) {
                bool lost = conn->broken();
                // A connection still usable after an error such as a SQL failure goes back to the
                // pool; transaction has already rolled it back.
                if (!lost) pool_.give_back(std::move(conn));
                else pool_.drop_idle();
                // Example: an idle connection cut by a database restart fails on BEGIN. It is
                // broken, reused, not started and on attempt 0, so the work runs again on a fresh
                // connection, because the idle list was just emptied. Once BEGIN has succeeded the
                // work may already have run, so it is not repeated.
                if (lost && reused && !started && attempt == 0) continue;
                // Any other failure is rethrown, with the flag set only when the connection was
                // lost.
                t_unreachable = lost;
                throw;
            }
        }
    }

    std::vector<PgRow> read(const char* sql, const std::vector<PgValue>& params)
    {
        std::vector<PgRow> rows;
        with_connection([&](PgConnection& c, bool&) { rows = c.exec(sql, params); });
        return rows;
    }

    // BEGIN, `work`, COMMIT; a failure rolls back (a lost connection does so itself).
    template <typename F>
    void transaction(F work)
    {
        with_connection([&](PgConnection& c, bool& started) {
            c.exec("BEGIN");
            started = true;
            try {
                work(c);
                c.exec("COMMIT");
            } catch (...) {
                // A broken connection cannot take a ROLLBACK. A failing rollback is swallowed, so
                // the original exception propagates.
                if (!c.broken()) {
                    try {
                        c.exec("ROLLBACK");
                    } catch (const Error&) {
                    }
                }
                throw;
            }
        });
    }

    Pool pool_;
    LogSink log_;
    Cache cache_;
    // Declared last, so it is destroyed first: the listener thread is joined before cache_ and
    // log_ go away.
    std::unique_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<ServerBackend> open_pg_backend(const std::string& url, LogSink log)
{
    return std::make_unique<PgBackend>(url, std::move(log));
}

std::unique_ptr<ServerBackend> open_backend(const ServerStorage& storage, LogSink log)
{
    // A configured database takes precedence over the data directory.
    if (storage.database) return open_pg_backend(*storage.database, std::move(log));
    return open_file_backend(storage.data_dir);
}

}  // namespace ovik::sync
