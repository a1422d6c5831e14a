// The one table from parsed commands to their handler bindings, which live
// with each family's records in cli/commands/.
#include "cli/cli.hpp"
#include "platform/env.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"

#include <optional>

namespace ovik::cli {

namespace {

// Inherits from every lambda passed in and brings all their call operators into one overload set.
// std::visit then calls the lambda whose parameter type matches the command's alternative.
// Table{...} deduces its bases from the lambdas themselves.
template <typename... Handlers>
struct Table : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

// Only the run and doctor handlers set the status; every other command returns 0 here.
int dispatch(const Command& command)
{
    // The process's context, built at the first handler that takes one: the
    // commands that need no Codex home (completion, the server) run without.
    std::optional<platform::Context> built;
    // The context is built on the first call, and the same object is returned by reference
    // afterwards. Handlers that never call ctx() never build it.
    auto ctx = [&]() -> const platform::Context& {
        if (!built) {
            // Hidden: the end-to-end tests run commands at chosen times.
            if (auto fixed = platform::getenv("OVIK_NOW")) clock::fix_now_seconds(std::stoll(*fixed));
            // codex_home() is resolved only here, so commands that skip ctx() do not depend on it.
            built = platform::Context{codex_home()};
        }
        return *built;
    };
    int status = 0;
    // Lambdas that never touch the context capture nothing; the others capture ctx and status by
    // reference.
    std::visit(Table{
                   // accounts.hpp
                   [&](const NoCommand& c) { handle(c, ctx()); },
                   [&](const Login& c) { handle(c, ctx()); },
                   [&](const OauthLogin& c) { handle(c, ctx()); },
                   [&](const AddApiKey& c) { handle(c, ctx()); },
                   [&](const Import& c) { handle(c, ctx()); },
                   [&](const List& c) { handle(c, ctx()); },
                   [&](const Show& c) { handle(c, ctx()); },
                   [&](const Remove& c) { handle(c, ctx()); },
                   [&](const account::SwitchArgs& c) { handle(c, ctx()); },
                   [&](const Quota& c) { handle(c, ctx()); },
                   [&](const QuotaHistory& c) { handle(c, ctx()); },
                   // account.hpp
                   [&](const CurrentAccount& c) { handle(c, ctx()); },
                   [&](const ShowAccount& c) { handle(c, ctx()); },
                   [&](const AccountAlias& c) { handle(c, ctx()); },
                   // home.hpp
                   [&](const HomeList& c) { handle(c, ctx()); },
                   [&](const HomeCreate& c) { handle(c, ctx()); },
                   [&](const HomeBind& c) { handle(c, ctx()); },
                   [&](const HomePath& c) { handle(c, ctx()); },
                   [&](const HomeRemove& c) { handle(c, ctx()); },
                   // run.hpp
                   [&](const runner::RunArgs& c) { status = handle(c, ctx()); },
                   [&](const runner::PingArgs& c) { handle(c, ctx()); },
                   // sync.hpp
                   [&](const Pull& c) { handle(c, ctx()); },
                   [&](const Push& c) { handle(c, ctx()); },
                   [](const ServerRun& c) { handle(c); },
                   [](const ServerUserAdd& c) { handle(c); },
                   [&](const ServerMigrate& c) { handle(c, ctx()); },
                   [&](const SyncLogin& c) { handle(c, ctx()); },
                   [&](const SyncRemote& c) { handle(c, ctx()); },
                   [&](const SyncStatus& c) { handle(c, ctx()); },
                   // session.hpp
                   [&](const SessionList& c) { handle(c, ctx()); },
                   [&](const SessionStats& c) { handle(c, ctx()); },
                   [&](const SessionTrash& c) { handle(c, ctx()); },
                   [&](const TrashList& c) { handle(c, ctx()); },
                   [&](const SessionRestore& c) { handle(c, ctx()); },
                   [&](const VisibilityCheck& c) { handle(c, ctx()); },
                   [&](const VisibilityRepair& c) { handle(c, ctx()); },
                   [&](const SyncThreads& c) { handle(c, ctx()); },
                   // watch.hpp
                   [&](const account::WatchArgs& c) { handle(c, ctx()); },
                   // tools.hpp
                   [](const Completion& c) { handle(c); },
                   [&](const Doctor& c) { status = handle(c, ctx()); },
                   [](const Complete& c) { handle(c); },
                   [](const ManPage& c) { handle(c); },
               },
               command);
    return status;
}

}  // namespace ovik::cli
