// The one table from parsed commands to their handlers.
#include "cli/cli.hpp"

#include "account/auto_select.hpp"
#include "account/homes.hpp"
#include "account/listing.hpp"
#include "account/login.hpp"
#include "account/quota_refresh.hpp"
#include "account/registry.hpp"
#include "account/switching.hpp"
#include "cli/completion.hpp"
#include "cli/man_page.hpp"
#include "doctor/doctor.hpp"
#include "runner/run_cmd.hpp"
#include "session/commands.hpp"
#include "sync/client.hpp"
#include "sync/server.hpp"

namespace ovik::cli {

namespace {

template <typename... Handlers>
struct Table : Handlers... {
    using Handlers::operator()...;
};

void add_api_key(const std::string& key, const Text& base_url, const Text& alias, const Text& model, const Text& name,
                 bool switch_to)
{
    account::add_api_key(key, base_url, {alias, model, name}, switch_to);
}

}  // namespace

int dispatch(const Command& command)
{
    int status = 0;
    std::visit(Table{
                   [](const NoCommand&) { account::list_accounts(false, false); },
                   // `login` alone: an API key when one is given, the browser login otherwise.
                   [](const Login& c) {
                       if (c.api) add_api_key(*c.api, c.base_url, c.alias, c.model, c.name, c.switch_to);
                       else account::login_oauth(c.port, c.manual, c.switch_to);
                   },
                   [](const OauthLogin& c) { account::login_oauth(c.port, c.manual, c.switch_to); },
                   [](const AddApiKey& c) { add_api_key(c.key, c.base_url, c.alias, c.model, c.name, c.switch_to); },
                   [](const Import& c) { account::import_auth(c.file, c.codex_home, c.switch_to); },
                   [](const List& c) { account::list_accounts(c.json, c.force); },
                   [](const Show& c) { account::show_accounts(c.json); },
                   [](const Pull& c) { sync::pull(c.force); },
                   [](const Push& c) { sync::push(c.force); },
                   [](const Remove& c) { account::remove_account(c.account); },
                   // `switch` picks the best account unless one is named (naming one with --auto is a usage error).
                   [](const account::SwitchArgs& c) {
                       if (c.auto_select || !c.account) account::switch_auto(c);
                       else account::switch_account(c);
                   },
                   [](const runner::RunArgs& c) { runner::run_with_account_or_home(c); },
                   [](const runner::PingArgs& c) { runner::ping_codex(c); },
                   [](const Quota& c) { account::quota_command(c.accounts, c.json); },
                   [](const CurrentAccount& c) { account::current_account(c.json); },
                   [](const ShowAccount& c) { account::show_account(c.account, c.json); },
                   [](const HomeList& c) { account::list_homes(c.json); },
                   [](const HomeCreate& c) { account::create_home(c.name, c.path, c.account); },
                   [](const HomeBind& c) { account::bind_home(c.name, c.account); },
                   [](const HomePath& c) { account::home_path(c.name); },
                   [](const HomeRemove& c) { account::remove_home(c.name); },
                   [](const ServerRun& c) {
                       std::optional<sync::TlsFiles> tls;
                       if (c.tls_cert && c.tls_key) tls = sync::TlsFiles{*c.tls_cert, *c.tls_key};
                       sync::run_server(c.bind, c.data_dir, tls);
                   },
                   [](const ServerUserAdd& c) { sync::add_user(c.username, c.password, c.data_dir); },
                   [](const SyncLogin& c) { sync::login(c.server, c.user, c.password, c.ca_file); },
                   [](const SyncRemote& c) { sync::remote(c.json); },
                   [](const SyncStatus&) { sync::status(); },
                   [](const SessionList& c) { session::list_sessions(c.all_homes, c.json); },
                   [](const SessionStats& c) { session::session_stats(c.session_id, c.all_homes, c.json); },
                   [](const SessionTrash& c) { session::trash_sessions(c.session_ids, c.all_homes); },
                   [](const TrashList& c) { session::list_trash(c.all_homes, c.json); },
                   [](const SessionRestore& c) { session::restore_sessions(c.session_ids, c.all_homes); },
                   [](const VisibilityCheck& c) { session::visibility_check(c.all_homes, c.json); },
                   [](const VisibilityRepair& c) { session::visibility_repair(c.all_homes, c.json); },
                   [](const SyncThreads& c) { session::sync_threads(c.all_homes, c.dry_run, c.json); },
                   [](const Completion& c) { print_completion_script(c.shell); },
                   // The one handler whose findings, not only its errors, decide the exit status.
                   [&status](const Doctor& c) { status = doctor::run_doctor(c.json); },
                   [](const Complete& c) { complete(c.words); },
                   [](const ManPage&) { print_man_page(); },
               },
               command);
    return status;
}

}  // namespace ovik::cli
