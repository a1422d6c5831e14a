// What parsing the command line yields: the record of one command family's
// command (cli/commands/<family>.hpp), holding its arguments as typed.
#pragma once

#include "cli/commands/account.hpp"
#include "cli/commands/accounts.hpp"
#include "cli/commands/home.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/session.hpp"
#include "cli/commands/sync.hpp"
#include "cli/commands/tools.hpp"
#include "cli/commands/watch.hpp"

#include <variant>

namespace ovik::cli {

using Command = std::variant<NoCommand, Login, OauthLogin, AddApiKey, Import, List, Show, Pull, Push, Remove,
                             account::SwitchArgs, runner::RunArgs, runner::PingArgs, Quota, QuotaHistory,
                             CurrentAccount, ShowAccount, AccountAlias, HomeList, HomeCreate, HomeBind, HomePath,
                             HomeRemove, ServerRun, ServerUserAdd, ServerMigrate, SyncLogin, SyncRemote, SyncStatus,
                             SessionList, SessionStats, SessionTrash, TrashList, SessionRestore, VisibilityCheck,
                             VisibilityRepair, SyncThreads, Completion, Doctor, Complete, ManPage, account::WatchArgs>;

}  // namespace ovik::cli
