// The one table from parsed commands to their handler bindings, which live
// with each family's records in cli/commands/.
#include "cli/cli.hpp"

namespace ovik::cli {

namespace {

template <typename... Handlers>
struct Table : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

int dispatch(const Command& command)
{
    int status = 0;
    std::visit(Table{
                   // accounts.hpp
                   [](const NoCommand& c) { handle(c); },
                   [](const Login& c) { handle(c); },
                   [](const OauthLogin& c) { handle(c); },
                   [](const AddApiKey& c) { handle(c); },
                   [](const Import& c) { handle(c); },
                   [](const List& c) { handle(c); },
                   [](const Show& c) { handle(c); },
                   [](const Remove& c) { handle(c); },
                   [](const account::SwitchArgs& c) { handle(c); },
                   [](const Quota& c) { handle(c); },
                   // account.hpp
                   [](const CurrentAccount& c) { handle(c); },
                   [](const ShowAccount& c) { handle(c); },
                   // home.hpp
                   [](const HomeList& c) { handle(c); },
                   [](const HomeCreate& c) { handle(c); },
                   [](const HomeBind& c) { handle(c); },
                   [](const HomePath& c) { handle(c); },
                   [](const HomeRemove& c) { handle(c); },
                   // run.hpp
                   [](const runner::RunArgs& c) { handle(c); },
                   [](const runner::PingArgs& c) { handle(c); },
                   // sync.hpp
                   [](const Pull& c) { handle(c); },
                   [](const Push& c) { handle(c); },
                   [](const ServerRun& c) { handle(c); },
                   [](const ServerUserAdd& c) { handle(c); },
                   [](const SyncLogin& c) { handle(c); },
                   [](const SyncRemote& c) { handle(c); },
                   [](const SyncStatus& c) { handle(c); },
                   // session.hpp
                   [](const SessionList& c) { handle(c); },
                   [](const SessionStats& c) { handle(c); },
                   [](const SessionTrash& c) { handle(c); },
                   [](const TrashList& c) { handle(c); },
                   [](const SessionRestore& c) { handle(c); },
                   [](const VisibilityCheck& c) { handle(c); },
                   [](const VisibilityRepair& c) { handle(c); },
                   [](const SyncThreads& c) { handle(c); },
                   // tools.hpp
                   [](const Completion& c) { handle(c); },
                   [&status](const Doctor& c) { status = handle(c); },
                   [](const Complete& c) { handle(c); },
                   [](const ManPage& c) { handle(c); },
               },
               command);
    return status;
}

}  // namespace ovik::cli
