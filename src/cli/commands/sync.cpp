/*
 * Registers the sync client commands (top-level pull and push and the `sync` set) and the `server`
 * set, and turns their records into calls into the sync layer. Client handlers pass http::client
 * and the context. server run and user add work without a context: they build storage through
 * storage_of from the process environment and get passwords through password_of. Either helper can
 * stop the command through fail before the sync layer is reached. Top-level pull and push share
 * their builders with `sync pull` and `sync push`, so both spellings parse to the same records.
 */
#include "cli/commands/sync.hpp"

#include "cli/options.hpp"
#include "cli/tree.hpp"
#include "platform/password.hpp"
#include "sync/client.hpp"
#include "sync/server.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace ovik::cli {

namespace {

// Pull and Push each have their own force field, so the same -f,--force spelling replaces local
// accounts on pull but overwrites the server's on push.
void pull_command(Tree& tree, CLI::App* app)
{
    flag(app, "-f,--force", tree.record<Pull>(app).force)
        ->description("Replace the local accounts with the server's instead of merging them");
}

void push_command(Tree& tree, CLI::App* app)
{
    flag(app, "-f,--force", tree.record<Push>(app).force)
        ->description("Overwrite the server's accounts even when they changed since the last pull");
}

// --password-stdin excludes --password; with neither given, password_of prompts on the terminal.
void password_options(CLI::App* app, Text& password, bool& from_stdin)
{
    CLI::Option* given = option(app, "--password", password, "PASSWORD",
                                "The password (visible to other users of the machine; asked for when omitted)");
    flag(app, "--password-stdin", from_stdin)->excludes(given)->description("Read the password from standard input");
}

// The password as the user chose to give it; asked twice on the terminal when `confirm`.
std::string password_of(const Text& given, bool from_stdin, bool confirm, FILE* err)
{
    // A given password takes precedence over stdin and the prompt. It is returned after a warning
    // on err that the value shows up in the process list and shell history.
    if (given) {
        fmt::print(err,
                   "提示: --password 的值会出现在进程列表和 shell 历史中，本机其他用户可以看到；可改用 "
                   "--password-stdin，或省略它在终端输入。\n");
        return *given;
    }
    // A password read from stdin is never confirmed, even when confirm is true.
    if (from_stdin) return platform::read_password_from_stdin();
    std::string password = platform::prompt_password("密码: ");
    // Only the terminal prompt asks twice, and a mismatch stops the command through fail.
    if (confirm && platform::prompt_password("再次输入密码: ") != password) fail("两次输入的密码不一致");
    return password;
}

void data_dir_option(Tree& tree, CLI::App* app, std::optional<Path>& value)
{
    tree.values(option(app, "--data-dir", value, "DATA_DIR", "Folder of the server's users and account documents"),
                ValueKind::Path);
}

void database_option(CLI::App* app, Text& value)
{
    option(app, "--database", value, "URL",
           "PostgreSQL URL (postgresql://...) to keep the server's data in instead; also OVIK_SERVER_DATABASE");
}

// server_storage also reads the process environment, so OVIK_SERVER_DATABASE can select the
// database without --database, and the check below applies to it too.
sync::ServerStorage storage_of(const std::optional<Path>& data_dir, const Text& database)
{
    sync::ServerStorage storage = sync::server_storage(data_dir, database, platform::process_env());
    // A data folder named beside a database would be left unused without a word.
    if (data_dir && storage.database) fail("--data-dir 与 --database（或环境变量 OVIK_SERVER_DATABASE）只能用其一");
    return storage;
}

}  // namespace

void add_pull(Tree& tree)
{
    pull_command(tree, tree.root.add_subcommand("pull", "Pull account state from the sync server"));
}

void add_push(Tree& tree)
{
    push_command(tree, tree.root.add_subcommand("push", "Push account state to the sync server"));
}

void add_server(Tree& tree)
{
    CLI::App* set = tree.command_set(tree.root.add_subcommand("server", "Run or manage the ovik sync server"));
    if (CLI::App* app = tree.subcommand(set, "run", "Serve the sync service until interrupted")) {
        ServerRun& a = tree.record<ServerRun>(app);
        // capture_default_str shows ServerRun's default bind address in help.
        option(app, "--bind", a.bind, "BIND", "Address and port to listen on")->capture_default_str();
        data_dir_option(tree, app, a.data_dir);
        database_option(app, a.database);
        CLI::Option* cert = tree.values(
            option(app, "--tls-cert", a.tls_cert, "FILE", "Serve HTTPS with this PEM certificate"), ValueKind::Path);
        CLI::Option* key = tree.values(
            option(app, "--tls-key", a.tls_key, "FILE", "Private key (PEM) of the TLS certificate"), ValueKind::Path);
        // needs() in both directions makes --tls-cert and --tls-key a pair: one without the other
        // is a usage error.
        cert->needs(key);
        key->needs(cert);
    }
    if (CLI::App* user = tree.subcommand(set, "user", "Manage the server's users")) {
        // user is a set whose only subcommand is add; add is created with add_subcommand directly,
        // so there is no result to test.
        tree.command_set(user);
        CLI::App* app = user->add_subcommand("add", "Add a user to the server");
        ServerUserAdd& a = tree.record<ServerUserAdd>(app);
        positional(app, "USERNAME", a.username, "Name the user logs in with")->required();
        password_options(app, a.password, a.password_stdin);
        data_dir_option(tree, app, a.data_dir);
        database_option(app, a.database);
        tree.add_help_command(user);
    }
    if (CLI::App* app = tree.subcommand(set, "migrate",
                                        "Copy the server's data between a data folder and a database")) {
        ServerMigrate& a = tree.record<ServerMigrate>(app);
        data_dir_option(tree, app, a.data_dir);
        database_option(app, a.database);
        // --to-files and --merge are passed to sync::migrate as given; per the help, --to-files
        // copies from the database into an empty folder.
        flag(app, "--to-files", a.to_files)->description("Copy from the database into an empty data folder instead");
        flag(app, "--merge", a.merge)
            ->description("Add to a target that already holds users, replacing users of the same name");
    }
    tree.add_help_command(set);
}

void add_sync(Tree& tree)
{
    CLI::App* set = tree.command_set(tree.root.add_subcommand("sync", "Sync local ovik.toml with a server"));
    if (CLI::App* app = tree.subcommand(set, "login", "Log in to a sync server and remember it")) {
        SyncLogin& a = tree.record<SyncLogin>(app);
        option(app, "--server", a.server, "SERVER", "Address of the sync server, for example http://host:8765")
            ->required();
        option(app, "--user", a.user, "USER", "User name on the server")->required();
        password_options(app, a.password, a.password_stdin);
        tree.values(
            option(app, "--ca-file", a.ca_file, "FILE", "Also trust this CA certificate (PEM) for the sync server"),
            ValueKind::Path);
    }
    if (CLI::App* app = tree.subcommand(set, "pull", "Pull account state from the sync server"))
        pull_command(tree, app);
    if (CLI::App* app = tree.subcommand(set, "push", "Push account state to the sync server")) push_command(tree, app);
    if (CLI::App* app = tree.subcommand(set, "remote", "Show the server's copy of the accounts")) {
        SyncRemote& a = tree.record<SyncRemote>(app);
        account_json_flags(app, a.json, a.show_secrets);
    }
    if (CLI::App* app = tree.subcommand(set, "status", "Show the sync server, the user and the last pull and push"))
        tree.record<SyncStatus>(app);
    tree.add_help_command(set);
}

void handle(const Pull& c, const platform::Context& ctx)
{
    sync::pull(ctx, http::client, c.force);
}

void handle(const Push& c, const platform::Context& ctx)
{
    sync::push(ctx, http::client, c.force);
}

void handle(const ServerRun& c)
{
    std::optional<sync::TlsFiles> tls;
    // The parse-time pairing means tls_cert and tls_key are either both set or both unset here;
    // without them the server gets no TLS files.
    if (c.tls_cert && c.tls_key) tls = sync::TlsFiles{*c.tls_cert, *c.tls_key};
    sync::run_server(c.bind, storage_of(c.data_dir, c.database), tls);
}

void handle(const ServerUserAdd& c)
{
    // Storage is resolved before the password is asked for, so a conflict between data folder and
    // database fails before any prompt.
    sync::ServerStorage storage = storage_of(c.data_dir, c.database);
    // confirm is true, so a typed password for a new user is asked twice; stderr is used because
    // this handler has no context.
    sync::add_user(c.username, password_of(c.password, c.password_stdin, true, stderr), storage);
}

void handle(const ServerMigrate& c, const platform::Context& ctx)
{
    // Unlike storage_of, this calls server_storage with ctx.env and does not reject a data folder
    // given alongside a database, since migrate copies between the two.
    sync::migrate(sync::server_storage(c.data_dir, c.database, ctx.env), c.to_files, c.merge, ctx.out);
}

void handle(const SyncLogin& c, const platform::Context& ctx)
{
    // confirm is false, so a login asks for the password once, and the warning about --password
    // goes to ctx.err.
    sync::login(ctx, http::client, c.server, c.user, password_of(c.password, c.password_stdin, false, ctx.err),
                c.ca_file);
}

void handle(const SyncRemote& c, const platform::Context& ctx)
{
    sync::remote(ctx, http::client, account::format_of(c.json, c.show_secrets));
}

void handle(const SyncStatus&, const platform::Context& ctx)
{
    sync::status(ctx);
}

}  // namespace ovik::cli
