// What parsing the command line yields: one record per way of running a
// handler, holding the arguments exactly as typed (defaults filled in).
// Commands of the same shape share a record (`list` and `account list`).
#pragma once

#include "account/switching.hpp"
#include "runner/run_cmd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovik::cli {

using Path = std::filesystem::path;
using Text = std::optional<std::string>;

// `ovik` alone.
struct NoCommand {
    bool operator==(const NoCommand&) const = default;
};

// `login` without a subcommand: `api` chooses the API-key path.
struct Login {
    Text api, base_url, alias, model, name;
    bool manual = false;
    uint16_t port = 1455;
    bool switch_to = false;
    bool operator==(const Login&) const = default;
};
// `login oauth`.
struct OauthLogin {
    bool manual = false;
    uint16_t port = 1455;
    bool switch_to = false;
    bool operator==(const OauthLogin&) const = default;
};
// `login api`, `account add-api-key`.
struct AddApiKey {
    std::string key;
    Text base_url, alias, model, name;
    bool switch_to = false;
    bool operator==(const AddApiKey&) const = default;
};
// `import`, `import auth`.
struct Import {
    std::optional<Path> file, codex_home;
    bool switch_to = false;
    bool operator==(const Import&) const = default;
};

// `list`, `account list`
struct List {
    bool json = false, force = false;
    bool operator==(const List&) const = default;
};
// `show`
struct Show {
    bool json = false;
    bool operator==(const Show&) const = default;
};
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
// `remove`, `account remove`
struct Remove {
    std::string account;
    bool operator==(const Remove&) const = default;
};
struct Quota {
    std::vector<std::string> accounts;
    bool json = false;
    bool operator==(const Quota&) const = default;
};
struct CurrentAccount {
    bool json = false;
    bool operator==(const CurrentAccount&) const = default;
};
struct ShowAccount {
    std::string account;
    bool json = false;
    bool operator==(const ShowAccount&) const = default;
};

struct HomeList {
    bool json = false;
    bool operator==(const HomeList&) const = default;
};
struct HomeCreate {
    std::string name;
    Path path;
    Text account;
    bool operator==(const HomeCreate&) const = default;
};
struct HomeBind {
    std::string name, account;
    bool operator==(const HomeBind&) const = default;
};
struct HomePath {
    std::string name;
    bool operator==(const HomePath&) const = default;
};
struct HomeRemove {
    std::string name;
    bool operator==(const HomeRemove&) const = default;
};

struct ServerRun {
    std::string bind = "127.0.0.1:8765";
    std::optional<Path> data_dir;
    std::optional<Path> tls_cert, tls_key;  // both or neither
    bool operator==(const ServerRun&) const = default;
};
struct ServerUserAdd {
    std::string username, password;
    std::optional<Path> data_dir;
    bool operator==(const ServerUserAdd&) const = default;
};

struct SyncLogin {
    std::string server, user, password;
    std::optional<Path> ca_file;
    bool operator==(const SyncLogin&) const = default;
};
struct SyncRemote {
    bool json = false;
    bool operator==(const SyncRemote&) const = default;
};
struct SyncStatus {
    bool operator==(const SyncStatus&) const = default;
};

struct SessionList {
    bool all_homes = false, json = false;
    bool operator==(const SessionList&) const = default;
};
struct SessionStats {
    std::string session_id;
    bool all_homes = false, json = false;
    bool operator==(const SessionStats&) const = default;
};
struct SessionTrash {
    std::vector<std::string> session_ids;
    bool all_homes = false;
    bool operator==(const SessionTrash&) const = default;
};
struct TrashList {
    bool all_homes = false, json = false;
    bool operator==(const TrashList&) const = default;
};
struct SessionRestore {
    std::vector<std::string> session_ids;
    bool all_homes = false;
    bool operator==(const SessionRestore&) const = default;
};
struct VisibilityCheck {
    bool all_homes = false, json = false;
    bool operator==(const VisibilityCheck&) const = default;
};
struct VisibilityRepair {
    bool all_homes = false, json = false;
    bool operator==(const VisibilityRepair&) const = default;
};
struct SyncThreads {
    bool all_homes = false, dry_run = false, json = false;
    bool operator==(const SyncThreads&) const = default;
};

// `completion SHELL`
struct Completion {
    std::string shell;
    bool operator==(const Completion&) const = default;
};
// `doctor`
struct Doctor {
    bool json = false;
    bool operator==(const Doctor&) const = default;
};
// The hidden command behind the completion scripts: the words typed after the
// program name, the last one being the word under the cursor.
struct Complete {
    std::vector<std::string> words;
    bool operator==(const Complete&) const = default;
};

// The hidden command that writes the manual page at build time.
struct ManPage {
    bool operator==(const ManPage&) const = default;
};

using Command = std::variant<NoCommand, Login, OauthLogin, AddApiKey, Import, List, Show, Pull, Push, Remove,
                             account::SwitchArgs, runner::RunArgs, runner::PingArgs, Quota, CurrentAccount, ShowAccount,
                             HomeList, HomeCreate, HomeBind, HomePath, HomeRemove, ServerRun, ServerUserAdd, SyncLogin,
                             SyncRemote, SyncStatus, SessionList, SessionStats, SessionTrash, TrashList, SessionRestore,
                             VisibilityCheck, VisibilityRepair, SyncThreads, Completion, Doctor, Complete, ManPage>;

}  // namespace ovik::cli
