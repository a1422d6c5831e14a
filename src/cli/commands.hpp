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
struct NoCommand {};

// `login` without a subcommand: `api` chooses the API-key path.
struct Login {
    Text api, base_url, alias, model, name;
    bool manual = false;
    uint16_t port = 1455;
    bool switch_to = false;
};
// `login oauth`.
struct OauthLogin {
    bool manual = false;
    uint16_t port = 1455;
    bool switch_to = false;
};
// `login api`, `account add-api-key`.
struct AddApiKey {
    std::string key;
    Text base_url, alias, model, name;
    bool switch_to = false;
};
// `import`, `import auth`.
struct Import {
    std::optional<Path> file, codex_home;
    bool switch_to = false;
};

struct List { bool json = false, force = false; };           // `list`, `account list`
struct Show { bool json = false; };                          // `show`
struct Pull { bool force = false; };                         // `pull`, `sync pull`
struct Push { bool force = false; };                         // `push`, `sync push`
struct Remove { std::string account; };                      // `remove`, `account remove`
struct Quota { std::vector<std::string> accounts; bool json = false; };
struct CurrentAccount { bool json = false; };
struct ShowAccount { std::string account; bool json = false; };

struct HomeList { bool json = false; };
struct HomeCreate { std::string name; Path path; Text account; };
struct HomeBind { std::string name, account; };
struct HomePath { std::string name; };
struct HomeRemove { std::string name; };

struct ServerRun { std::string bind = "127.0.0.1:8765"; std::optional<Path> data_dir; };
struct ServerUserAdd { std::string username, password; std::optional<Path> data_dir; };

struct SyncLogin { std::string server, user, password; };
struct SyncRemote { bool json = false; };
struct SyncStatus {};

struct SessionList { bool all_homes = false, json = false; };
struct SessionStats { std::string session_id; bool all_homes = false, json = false; };
struct SessionTrash { std::vector<std::string> session_ids; bool all_homes = false; };
struct TrashList { bool all_homes = false, json = false; };
struct SessionRestore { std::vector<std::string> session_ids; bool all_homes = false; };
struct VisibilityCheck { bool all_homes = false, json = false; };
struct VisibilityRepair { bool all_homes = false, json = false; };
struct SyncThreads { bool all_homes = false, dry_run = false, json = false; };

using Command = std::variant<NoCommand, Login, OauthLogin, AddApiKey, Import, List, Show, Pull, Push, Remove,
                             account::SwitchArgs, runner::RunArgs, runner::PingArgs, Quota, CurrentAccount,
                             ShowAccount, HomeList, HomeCreate, HomeBind, HomePath, HomeRemove, ServerRun,
                             ServerUserAdd, SyncLogin, SyncRemote, SyncStatus, SessionList, SessionStats,
                             SessionTrash, TrashList, SessionRestore, VisibilityCheck, VisibilityRepair,
                             SyncThreads>;

}  // namespace ovik::cli
