/*
 * Builds the `session` command set and forwards each parsed record to the session layer. Most
 * subcommands share the --all-homes and --json pair that session_view adds, while stats, trash,
 * restore and sync-threads add their own fields. visibility is itself a set, with check and repair
 * under it. Each handler passes the record's fields straight through, so scope, ids and output
 * format are all settled at parse time.
 */
#include "cli/commands/session.hpp"

#include "cli/options.hpp"
#include "cli/tree.hpp"
#include "session/commands.hpp"

namespace ovik::cli {

namespace {

// Without --all-homes the session commands work on the default home only.
void all_homes_flag(CLI::App* app, bool& value)
{
    flag(app, "--all-homes", value)->description("Work on every managed Codex home, not only the default one");
}

// The `all_homes` + `json` shape of most session commands.
template <typename T>
void session_view(Tree& tree, CLI::App* app, const std::string& json_help)
{
    T& a = tree.record<T>(app);
    all_homes_flag(app, a.all_homes);
    json_flag(app, a.json, json_help);
}

}  // namespace

void add_session(Tree& tree)
{
    CLI::App* set = tree.command_set(tree.root.add_subcommand("session", "Inspect and manage Codex sessions"));
    if (CLI::App* app = tree.subcommand(set, "list", "List Codex sessions from state_5.sqlite"))
        session_view<SessionList>(tree, app, "Print JSON instead of a table");
    if (CLI::App* app = tree.subcommand(set, "stats", "Show token and file statistics for one session")) {
        SessionStats& a = tree.record<SessionStats>(app);
        // SESSION_ID is required and tagged ValueKind::Session, like trash's ids; restore tags its
        // ids ValueKind::TrashedSession because they name sessions already in the trash.
        tree.values(positional(app, "SESSION_ID", a.session_id, "Id of the session")->required(), ValueKind::Session);
        all_homes_flag(app, a.all_homes);
        json_flag(app, a.json);
    }
    if (CLI::App* app = tree.subcommand(set, "trash", "Move sessions into the ovik trash and hide them from Codex")) {
        SessionTrash& a = tree.record<SessionTrash>(app);
        // Not required, so the vector may be empty; trash_sessions receives it as parsed.
        // restore's ids below work the same way.
        tree.values(positional(app, "SESSION_IDS", a.session_ids, "Ids of the sessions to trash"), ValueKind::Session);
        all_homes_flag(app, a.all_homes);
    }
    if (CLI::App* app = tree.subcommand(set, "trash-list", "List sessions stored in ovik trash"))
        session_view<TrashList>(tree, app, "Print JSON instead of a table");
    if (CLI::App* app = tree.subcommand(set, "restore", "Restore sessions from ovik trash")) {
        SessionRestore& a = tree.record<SessionRestore>(app);
        tree.values(positional(app, "SESSION_IDS", a.session_ids, "Ids of the trashed sessions to restore"),
                    ValueKind::TrashedSession);
        all_homes_flag(app, a.all_homes);
    }
    if (CLI::App* visibility = tree.subcommand(set, "visibility", "Check or repair Codex session visibility")) {
        // visibility is made a set so check and repair sit under it. They are added with
        // add_subcommand directly, so there is no result to test as there is with tree.subcommand.
        tree.command_set(visibility);
        session_view<VisibilityCheck>(tree,
                                      visibility->add_subcommand("check", "List sessions Codex cannot show, and why"),
                                      "Print JSON instead of a table");
        session_view<VisibilityRepair>(
            tree, visibility->add_subcommand("repair", "Mend what hides sessions from Codex (backing up first)"),
            "Print JSON instead of text");
        tree.add_help_command(visibility);
    }
    if (CLI::App* app = tree.subcommand(set, "sync-threads",
                                        "Copy missing session threads across managed CODEX_HOME directories")) {
        SyncThreads& a = tree.record<SyncThreads>(app);
        all_homes_flag(app, a.all_homes);
        // dry_run is passed to sync_threads along with all_homes and json; per the flag's help,
        // nothing is copied.
        flag(app, "--dry-run", a.dry_run)->description("Show what would be copied without copying");
        json_flag(app, a.json);
    }
    tree.add_help_command(set);
}

void handle(const SessionList& c, const platform::Context& ctx)
{
    session::list_sessions(ctx, c.all_homes, c.json);
}

void handle(const SessionStats& c, const platform::Context& ctx)
{
    session::session_stats(ctx, c.session_id, c.all_homes, c.json);
}

void handle(const SessionTrash& c, const platform::Context& ctx)
{
    session::trash_sessions(ctx, c.session_ids, c.all_homes);
}

void handle(const TrashList& c, const platform::Context& ctx)
{
    session::list_trash(ctx, c.all_homes, c.json);
}

void handle(const SessionRestore& c, const platform::Context& ctx)
{
    session::restore_sessions(ctx, c.session_ids, c.all_homes);
}

void handle(const VisibilityCheck& c, const platform::Context& ctx)
{
    session::visibility_check(ctx, c.all_homes, c.json);
}

void handle(const VisibilityRepair& c, const platform::Context& ctx)
{
    session::visibility_repair(ctx, c.all_homes, c.json);
}

void handle(const SyncThreads& c, const platform::Context& ctx)
{
    session::sync_threads(ctx, c.all_homes, c.dry_run, c.json);
}

}  // namespace ovik::cli
