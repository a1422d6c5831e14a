// The sync service from both ends: the `server` set (run, user add), the
// `sync` set (login, pull, push, remote, status) and the top-level pull and push.
#pragma once

#include "cli/commands/record.hpp"

namespace ovik::cli {

// `pull`, `sync pull`
struct Pull {
    bool force = false;
    bool operator==(const Pull&) const = default;
};
// `push`, `sync push`
struct Push {
    bool force = false;
    bool operator==(const Push&) const = default;
};
struct ServerRun {
    std::string bind = "127.0.0.1:8765";
    std::optional<Path> data_dir;
    Text database;  // else OVIK_SERVER_DATABASE, else the data directory
    std::optional<Path> tls_cert, tls_key;  // both or neither
    bool operator==(const ServerRun&) const = default;
};
// Without --password or --password-stdin the password is asked for on the terminal.
struct ServerUserAdd {
    std::string username;
    Text password;
    bool password_stdin = false;
    std::optional<Path> data_dir;
    Text database;
    bool operator==(const ServerUserAdd&) const = default;
};
// Copies the data directory into the database, or back with --to-files.
struct ServerMigrate {
    std::optional<Path> data_dir;
    Text database;
    bool to_files = false;
    bool merge = false;
    bool operator==(const ServerMigrate&) const = default;
};
struct SyncLogin {
    std::string server, user;
    Text password;
    bool password_stdin = false;
    std::optional<Path> ca_file;
    bool operator==(const SyncLogin&) const = default;
};
struct SyncRemote {
    bool json = false, show_secrets = false;
    bool operator==(const SyncRemote&) const = default;
};
struct SyncStatus {
    bool operator==(const SyncStatus&) const = default;
};

void add_pull(Tree& tree);
void add_push(Tree& tree);
void add_server(Tree& tree);
void add_sync(Tree& tree);

void handle(const Pull& c, const platform::Context& ctx);
void handle(const Push& c, const platform::Context& ctx);
void handle(const ServerRun& c);
void handle(const ServerUserAdd& c);
void handle(const ServerMigrate& c, const platform::Context& ctx);
void handle(const SyncLogin& c, const platform::Context& ctx);
void handle(const SyncRemote& c, const platform::Context& ctx);
void handle(const SyncStatus&, const platform::Context& ctx);

}  // namespace ovik::cli
