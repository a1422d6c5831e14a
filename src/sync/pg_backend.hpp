// The sync server's documents in PostgreSQL, for any number of server
// processes on one database. Tables (created when absent, under a schema
// version the program checks): users, sessions, states (revision, updated_at,
// the document's TOML), the newest kMaxBackups earlier versions of each state,
// and login failures. A push is a compare-and-swap on the revision inside one
// transaction. Each process caches states and sessions while it listens for the
// notifications every write sends; without that channel it reads the database.
#pragma once

#include "sync/server_backend.hpp"

#include <memory>
#include <string>

namespace ovik::sync {

// The schema this program creates and understands.
inline constexpr int kSchemaVersion = 1;

// Connects, creates the tables when absent; "数据库结构版本 {} 比本程序支持的 {} 新，请升级 ovik"
// for a newer schema (nothing is changed then).
std::unique_ptr<ServerBackend> open_pg_backend(const std::string& url, LogSink log = {});

}  // namespace ovik::sync
