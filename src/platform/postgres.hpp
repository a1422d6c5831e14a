// One connection to PostgreSQL through libpq (opened at first use, see
// lazy_libpq.cpp): statements with text parameters and text results, and the
// notifications LISTEN asks for. A connection is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;

namespace ovik::platform {

// The URL with its password, in the user part or as a `password` parameter,
// replaced by "***": the form of it that messages and logs show.
std::string mask_database_url(std::string_view url);

using PgValue = std::optional<std::string>;  // nothing for NULL
using PgRow = std::vector<PgValue>;

struct PgNotification {
    std::string channel;
    std::string payload;
};

class PgConnection {
public:
    // Connects within `timeout_seconds`; "无法连接数据库: <masked url>" over
    // libpq's message (or the reason libpq could not be loaded).
    explicit PgConnection(const std::string& url, int timeout_seconds = 5);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement (several, separated by ';', when there are no
    // parameters); the rows of the last. Throws the server's message ("数据库语句失败: ...");
    // broken() then tells whether the connection itself was lost.
    std::vector<PgRow> exec(const char* sql, const std::vector<PgValue>& params = {});
    // The connection is gone (server stopped, connection ended): open a new one.
    bool broken() const;
    // The SQLSTATE of the last failed statement ("" when it had none).
    const std::string& last_state() const { return last_state_; }

    // For waiting on notifications with poll().
    int socket() const;
    // Reads what has arrived and returns the notifications in it; throws when the connection broke.
    std::vector<PgNotification> notifications();

private:
    pg_conn* conn_ = nullptr;
    std::string last_state_;
    bool lost_ = false;
};

}  // namespace ovik::platform
