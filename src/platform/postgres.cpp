#include "platform/postgres.hpp"

#include "platform/libraries.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <libpq-fe.h>

#include <memory>

namespace ovik::platform {

namespace {

// libpq's messages end with a line break and may span lines.
std::string clean(const char* message)
{
    return message ? text::trim(message) : std::string();
}

// Connection failures (class 08) and a server shutting down or refusing
// connections (57P01..57P03) mean the database is away, not that a statement was wrong.
bool means_lost(std::string_view state)
{
    return state.starts_with("08") || state.starts_with("57P");
}

}  // namespace

std::string mask_database_url(std::string_view url)
{
    std::string out(url);
    // "scheme://user:password@host": the password sits between the first ':'
    // after the scheme and the last '@' before the path.
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t start = scheme + 3;
        size_t end = out.find_first_of("/?", start);
        size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (at != std::string::npos && at >= start) {
            size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // "password=..." as a URL parameter or a key=value pair.
    for (size_t pos = out.find("password="); pos != std::string::npos; pos = out.find("password=", pos + 1)) {
        bool starts_word = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&' || out[pos - 1] == ' ';
        if (!starts_word) continue;
        size_t value = pos + 9;
        size_t end = out.find_first_of("& ", value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
    }
    return out;
}

PgConnection::PgConnection(const std::string& url, int timeout_seconds)
{
    if (auto error = libpq_load_error())
        throw Error(*error).context(fmt::format("无法连接数据库: {}", mask_database_url(url)));
    std::string timeout = std::to_string(timeout_seconds);
    // The URL comes last, so what it says overrides these defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "ovik-server", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
        Error e(clean(PQerrorMessage(conn_)));
        PQfinish(conn_);
        conn_ = nullptr;
        throw e.context(fmt::format("无法连接数据库: {}", mask_database_url(url)));
    }
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

std::vector<PgRow> PgConnection::exec(const char* sql, const std::vector<PgValue>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const PgValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    // Without parameters the simple protocol runs, which takes several statements at once.
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(
        params.empty()
            ? PQexec(conn_, sql)
            : PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        last_state_ = state ? state : "";
        lost_ = lost_ || PQstatus(conn_) != CONNECTION_OK || means_lost(last_state_);
        std::string message = clean(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_));
        throw Error(message.empty() ? std::string("connection lost") : message).context("数据库语句失败");
    }
    last_state_.clear();
    std::vector<PgRow> rows;
    int count = PQntuples(result.get());
    int fields = count > 0 ? PQnfields(result.get()) : 0;
    rows.reserve(count);
    for (int r = 0; r < count; ++r) {
        PgRow row;
        row.reserve(fields);
        for (int f = 0; f < fields; ++f) {
            if (PQgetisnull(result.get(), r, f)) row.emplace_back(std::nullopt);
            else row.emplace_back(std::string(PQgetvalue(result.get(), r, f), PQgetlength(result.get(), r, f)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool PgConnection::broken() const
{
    return lost_ || PQstatus(conn_) != CONNECTION_OK;
}

int PgConnection::socket() const
{
    return PQsocket(conn_);
}

std::vector<PgNotification> PgConnection::notifications()
{
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
        lost_ = true;
        throw Error(clean(PQerrorMessage(conn_))).context("数据库连接已断开");
    }
    std::vector<PgNotification> out;
    while (PGnotify* n = PQnotifies(conn_)) {
        out.push_back({n->relname, n->extra ? n->extra : ""});
        PQfreemem(n);
    }
    return out;
}

}  // namespace ovik::platform
