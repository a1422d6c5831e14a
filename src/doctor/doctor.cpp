/*
 * Runs the checks behind `doctor` and prints one finding per check. Checker::run() loads the
 * store, then for each home checks its folder, its login store, its config.toml and its sessions.
 * It then checks that the codex binary runs and that any sync server answers. Every check appends
 * to the shared findings vector in that order, which is the order of the report. A check that
 * cannot proceed records a finding instead of throwing, so later checks still run. run_doctor()
 * prints the findings as text or JSON, and only a failing check makes the exit code 1.
 */
#include "doctor/doctor.hpp"

#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "codex/codex_config.hpp"
#include "codex/credentials.hpp"
#include "platform/capture.hpp"
#include "provider/http_client.hpp"
#include "session/commands.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <set>

namespace fs = std::filesystem;

namespace ovik::doctor {

// Any value outside the enum reports as "fail".
std::string_view status_text(Status status)
{
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::Warn:
        return "warn";
    case Status::Fail:
        return "fail";
    }
    return "fail";
}

namespace {

// Providers Codex knows without a [model_providers] entry.
const std::set<std::string> kBuiltinProviders = {"openai", "oss", "ollama", "lmstudio"};
constexpr std::string_view kManagedPrefix = "ovik_api_";
// These limits keep a hung codex binary or sync server from stalling the report.
constexpr auto kCodexVersionLimit = std::chrono::seconds(5);
constexpr long kHealthConnectMs = 2000, kHealthTotalMs = 3000;

// Group or other may read or write it: a file holding tokens must be owner-only.
std::optional<std::string> open_mode(const fs::path& path)
{
    std::error_code ec;
    // A file whose status cannot be read reports no mode, so it is not flagged here.
    fs::perms perms = fs::status(path, ec).permissions();
    if (ec) return std::nullopt;
    auto bits = static_cast<unsigned>(perms) & 0777u;
    // Example: mode 0600 gives nothing, while 0644 gives "0644" because 044 is set.
    if ((bits & 077u) == 0) return std::nullopt;
    return fmt::format("{:04o}", bits);
}

class Checker {
public:
    std::vector<Finding> findings;

    // An empty hint prints nothing in text output and null in JSON.
    void add(std::string check, Status status, std::string detail, std::string hint = "")
    {
        findings.push_back({std::move(check), status, std::move(detail), std::move(hint)});
    }

    void run(const fs::path& store_home)
    {
        Store store = check_store(store_home);
        // Home checks run even when the store is missing or broken, against a store holding only
        // the default home.
        for (const Home& home : store.homes) check_home(store, home, store_home);
        check_codex();
        check_sync(store);
    }

private:
    Store check_store(const fs::path& store_home)
    {
        fs::path file = config_path(store_home);
        std::string where = path_to_string(file);
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            add("store", Status::Warn, fmt::format("{} does not exist yet", where),
                "save an account with `ovik login` or `ovik import`");
            // A missing file is a warning, not a failure, because nothing has been saved yet.
            return Store::with_default_home(store_home);
        }
        Store store;
        try {
            store = Store::load(store_home);
        } catch (const Error& e) {
            add("store", Status::Fail, fmt::format("{} cannot be read: {}", where, e.one_line()),
                unreadable_file_hint(e.one_line(), where, "ovik-backups beside it"));
            return Store::with_default_home(store_home);
        }
        // The permission finding replaces the Ok finding, so an open file never also reports
        // "owner-only".
        if (auto mode = open_mode(file))
            add("store", Status::Fail, fmt::format("{} can be read by others (mode {})", where, *mode),
                fmt::format("chmod 600 {}", where));
        else
            add("store", Status::Ok,
                fmt::format("{}: {} accounts, {} homes, owner-only", where, store.accounts.size(), store.homes.size()));
        return store;
    }

    // The saved account (or the id of an unknown one) a home's auth.json holds.
    struct Held {
        std::string id;
        std::string email;
        // This is null when the login's account is not saved. It points into the store passed to
        // held_in(), so it is valid only while that store lives.
        const Account* saved = nullptr;
    };

    // The saved account a login's text holds; nothing when it holds none Codex can use.
    static std::optional<Held> held_in(const Store& store, const std::string& text)
    {
        try {
            codex::CodexAuthFile auth = codex::parse_auth_json(text);
            Account account;
            // The account id is rebuilt the same way saved accounts are built, so it compares
            // equal to a saved account's id.
            if (codex::is_api_key_mode(auth)) {
                auto key = codex::extract_api_key(auth);
                // An API-key login whose key cannot be extracted holds nothing usable.
                if (!key) return std::nullopt;
                account = account::api_key_account(*key, codex::api_base_url(auth), {});
            } else if (auth.tokens) {
                account = account::oauth_account(codex::auth_tokens_to_store(*auth.tokens), auth.tokens->account_id);
            } else {
                return std::nullopt;
            }
            return Held{account.id, account.email, store.account_by_id(account.id)};
        } catch (const Error&) {
            // The parser's words could quote a piece of a token: callers name the place only.
            return std::nullopt;
        }
    }

    std::optional<Held> report_held(const std::string& check, const std::string& where, const Store& store,
                                    const std::string& text, const fs::path& folder)
    {
        // There are three outcomes: nothing usable fails, a saved account passes, and an unknown
        // account only warns, because it works but cannot be switched back to.
        std::optional<Held> held = held_in(store, text);
        if (!held) {
            add(check, Status::Fail, fmt::format("{} does not hold credentials Codex can use", where),
                "log in again with `ovik switch ACCOUNT` or `codex login`");
        } else if (held->saved) {
            add(check, Status::Ok, fmt::format("holds the saved account {} ({})", held->email, held->id));
        } else {
            add(check, Status::Warn, fmt::format("holds an account ovik does not know: {} ({})", held->email, held->id),
                fmt::format("save it with `ovik import --codex-home {}`", path_to_string(folder)));
        }
        return held;
    }

    std::optional<Held> check_auth_file(const Store& store, const Home& home, const fs::path& folder, bool is_default)
    {
        std::string check = fmt::format("auth.json ({})", home.name);
        fs::path file = auth_path(folder);
        std::string where = path_to_string(file);
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            add(check, Status::Warn, fmt::format("{} does not exist", where),
                is_default ? "switch to an account with `ovik switch`"
                           : fmt::format("`ovik run --home {} -- codex` writes it", home.name));
            return std::nullopt;
        }
        // A file open to others is reported and not read further, so its account is not reported.
        if (auto mode = open_mode(file)) {
            add(check, Status::Fail, fmt::format("{} can be read by others (mode {})", where, *mode),
                fmt::format("chmod 600 {}", where));
            return std::nullopt;
        }
        std::string text;
        try {
            // A read error leaves the text empty, which report_held() then reports as holding no
            // usable credentials.
            text = codex::read_auth_text(file);
        } catch (const Error&) {
        }
        return report_held(check, where, store, text, folder);
    }

    // Which store a home's login is in: the setting, and in "auto" the one in effect now.
    std::optional<Held> check_auth(const Store& store, const Home& home, const fs::path& folder, bool is_default)
    {
        std::string check = fmt::format("credentials ({})", home.name);
        toml::table config;
        try {
            // A config.toml that cannot be read means Codex falls back to auth.json, so only the
            // file is checked here.
            config = codex::read_config(codex_config_path(folder));
        } catch (const Error&) {
            // The config.toml check names it; Codex reads auth.json until then.
            return check_auth_file(store, home, folder, is_default);
        }
        codex::CredentialSetting setting;
        try {
            setting = codex::parse_credential_setting(config);
        } catch (const Error& e) {
            add(check, Status::Fail, e.one_line(),
                "set cli_auth_credentials_store = \"file\", \"keyring\" or \"auto\"");
            return std::nullopt;
        }
        const std::string named = fmt::format("cli_auth_credentials_store = \"{}\"", setting.name);
        if (setting.store == codex::CredentialStore::File) {
            add(check, Status::Ok, "file: auth.json");
            return check_auth_file(store, home, folder, is_default);
        }
        if (setting.store == codex::CredentialStore::Ephemeral) {
            add(check, Status::Fail, named + ": Codex keeps the login in memory only; ovik cannot switch this home",
                "set cli_auth_credentials_store = \"file\", \"keyring\" or \"auto\"");
            return std::nullopt;
        }
        if (setting.age_file) {
            add(check, Status::Fail,
                named +
                    " with [features] secret_auth_storage = true: the login is in an encrypted file ovik cannot "
                    "switch",
                "turn secret_auth_storage off");
            return std::nullopt;
        }
        // By this point the store is keyring or auto without the encrypted backend, so the keyring
        // item decides.
        codex::KeyringState state = codex::inspect_keyring(folder);
        const bool keyring_only = setting.store == codex::CredentialStore::Keyring;
        const std::string item = fmt::format("keyring item {}", state.account);
        std::string unusable;
        // The order matters: a keyring that cannot be asked has no item count, so only a lock on a
        // single item is reported as locked.
        if (state.problem) unusable = fmt::format("the keyring cannot be asked: {}", *state.problem);
        else if (state.items > 1) unusable = fmt::format("{} items match {}", state.items, state.account);
        else if (state.locked) unusable = fmt::format("{} is locked", item);
        // Duplicates fail in both modes. In "auto", Codex then falls back to auth.json, so the
        // file is still checked below.
        if (state.items > 1) {
            add(check, Status::Fail,
                fmt::format("{}: {} items match {}; Codex refuses two matching items", setting.name, state.items,
                            state.account),
                fmt::format("delete all but one: secret-tool search --all service 'Codex Auth' username '{}'",
                            state.account));
            if (keyring_only) return std::nullopt;
        } else if (!unusable.empty()) {
            // An unusable keyring fails only in "keyring"; in "auto" it warns and the auth.json
            // check follows.
            add(check, keyring_only ? Status::Fail : Status::Warn,
                keyring_only ? fmt::format("keyring: {}", unusable)
                             : fmt::format("auto, auth.json in effect: {}", unusable),
                "unlock the keyring or start its service (gnome-keyring, KWallet, KeePassXC)");
            if (keyring_only) return std::nullopt;
        } else if (state.items == 1) {
            add(check, Status::Ok, fmt::format("{}: {}", keyring_only ? "keyring" : "auto, keyring in effect", item));
            // The item's secret is checked for its account like an auth.json text; it is empty
            // only when no secret could be read.
            return report_held(fmt::format("keyring item ({})", home.name), item, store, state.secret.value_or(""),
                               folder);
        } else if (keyring_only) {
            add(check, Status::Warn, fmt::format("keyring: no {}", item),
                is_default ? "switch to an account with `ovik switch`"
                           : fmt::format("`ovik run --home {} -- codex` writes it", home.name));
            return std::nullopt;
        } else {
            // In "auto" with no item, Codex reads auth.json, so that file decides what is held.
            add(check, Status::Ok, fmt::format("auto, auth.json in effect: no {}", item));
        }
        return check_auth_file(store, home, folder, is_default);
    }

    void check_current(const Store& store, const std::optional<Held>& held)
    {
        const auto& current = store.meta.current_account_id;
        if (!current) {
            add("current account", Status::Ok, "none set");
            return;
        }
        const Account* account = store.account_by_id(*current);
        if (!account) {
            add("current account", Status::Fail, fmt::format("{} is not a saved account", *current),
                "switch to a saved account with `ovik switch`");
        } else if (!held || held->id != *current) {
            add("current account", Status::Warn,
                fmt::format("the store says {} but the default home's login holds {}", account->email,
                            held ? held->email : std::string("no account")),
                fmt::format("run `ovik switch {}` (or switch to the one Codex uses)", account->email));
        } else {
            add("current account", Status::Ok, fmt::format("{}, as in the default home's login", account->email));
        }
    }

    void check_config(const Home& home, const fs::path& folder, const std::optional<Held>& held)
    {
        std::string check = fmt::format("config.toml ({})", home.name);
        fs::path file = codex_config_path(folder);
        toml::table table;
        try {
            table = codex::read_config(file);
        } catch (const Error& e) {
            add(check, Status::Fail, e.one_line(),
                unreadable_file_hint(e.one_line(), path_to_string(file), "ovik-backups"));
            return;
        }
        bool healthy = true;
        std::set<std::string> providers;
        if (const toml::table* defined = table["model_providers"].as_table())
            for (const auto& [key, value] : *defined) providers.insert(std::string(key.str()));
        std::optional<std::string> model_provider = table["model_provider"].value<std::string>();
        // Names defined in the file and the built-in providers both count; an unset model_provider
        // is not checked.
        if (model_provider && !providers.count(*model_provider) && !kBuiltinProviders.count(*model_provider)) {
            healthy = false;
            add(check, Status::Fail,
                fmt::format("model_provider \"{}\" names no provider defined in the file", *model_provider),
                "switch again with `ovik switch ACCOUNT`, or define the provider");
        }
        std::optional<std::string> expected;
        // Only a saved API-key account has a managed provider of its own; for any other login,
        // only the active provider is exempt.
        if (held && held->saved && held->saved->auth_mode == AuthMode::ApiKey)
            expected = codex::managed_provider_id(*held->saved);
        for (const std::string& id : providers) {
            if (!id.starts_with(kManagedPrefix)) continue;
            // The managed entry for the held account and the one model_provider names are kept;
            // any other managed entry is flagged as left over.
            if (id == expected || id == model_provider) continue;
            healthy = false;
            add(check, Status::Warn, fmt::format("provider {} is left over from another account", id),
                "`ovik switch ACCOUNT` rewrites the file without it");
        }
        if (healthy) {
            std::error_code ec;
            add(check, Status::Ok,
                fs::exists(file, ec) ? fmt::format("model_provider {}", model_provider.value_or("openai (default)"))
                                     : "absent; Codex uses its defaults");
        }
    }

    void check_sessions(const Home& home, const fs::path& folder)
    {
        std::string check = fmt::format("sessions ({})", home.name);
        try {
            size_t issues = session::visibility_issue_count(home.name, folder);
            if (issues == 0) add(check, Status::Ok, "Codex can show every session");
            else
                add(check, Status::Warn, fmt::format("{} visibility issue(s)", issues),
                    "see `ovik session visibility check --all-homes`, mend with `... repair --all-homes`");
        } catch (const Error& e) {
            add(check, Status::Warn, e.one_line(), "see `ovik session visibility check --all-homes`");
        }
    }

    void check_home(const Store& store, const Home& home, const fs::path& store_home)
    {
        fs::path folder = expand_home(home.path);
        // A home is the default one either by folder or by name, and only the default home is
        // compared with the store's current account.
        bool is_default = folder == store_home || home.name == "default";
        std::error_code ec;
        // A missing default folder only warns, since Codex creates it. The other checks need the
        // folder, so they are skipped.
        if (!fs::is_directory(folder, ec)) {
            add(fmt::format("home {}", home.name), is_default ? Status::Warn : Status::Fail,
                fmt::format("folder {} does not exist", path_to_string(folder)),
                is_default ? "Codex creates it when it first runs"
                           : fmt::format("create it, or forget the home with `ovik home remove {}`", home.name));
            return;
        }
        add(fmt::format("home {}", home.name), Status::Ok, path_to_string(folder));
        std::optional<Held> held = check_auth(store, home, folder, is_default);
        if (is_default) check_current(store, held);
        check_config(home, folder, held);
        check_sessions(home, folder);
    }

    void check_codex()
    {
        std::optional<fs::path> codex = platform::find_on_path("codex");
        if (!codex) {
            add("codex", Status::Warn, "codex is not on PATH", "install Codex CLI; `run` and `ping` need it");
            return;
        }
        auto captured = platform::run_captured({codex->string(), "--version"}, kCodexVersionLimit);
        // A binary that cannot be run and one that exits with a nonzero code are both reported as
        // a failed version query.
        if (!captured || captured->exit_code != 0) {
            add("codex", Status::Warn, fmt::format("{} --version failed", path_to_string(*codex)),
                "reinstall Codex CLI");
            return;
        }
        // Only the first line of the version output is kept, trimmed.
        std::string version = text::trim(captured->output.substr(0, captured->output.find('\n')));
        add("codex", Status::Ok, fmt::format("{} ({})", version, path_to_string(*codex)));
    }

    void check_sync(const Store& store)
    {
        if (!store.sync.server_url) return;
        std::string url = *store.sync.server_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        try {
            http::Client client(kHealthConnectMs, kHealthTotalMs);
            http::Response reply = client.get(url + "/health");
            // Any reply that is not a success fails the check, as does a timeout or a connection
            // error.
            if (reply.ok()) add("sync server", Status::Ok, fmt::format("{} answers", url));
            else
                add("sync server", Status::Fail, fmt::format("{} answered {}", url, http::status_text(reply.status)),
                    "check the address with `ovik sync status`");
        } catch (const Error& e) {
            add("sync server", Status::Fail, fmt::format("{} does not answer: {}", url, e.one_line()),
                "is the server running? `ovik sync status` shows the address");
        }
    }
};

}  // namespace

std::vector<Finding> run_checks(const fs::path& store_home)
{
    Checker checker;
    checker.run(store_home);
    return checker.findings;
}

std::string unreadable_file_hint(const std::string& message, const std::string& file, const std::string& backups)
{
    // A permission error gets a hint about owner and mode; any other error points to the backups.
    if (message.find("Permission denied") != std::string::npos)
        return fmt::format(
            "fix the permissions: you need to read and write {} and enter the folders above it "
            "(`ls -l` shows owner and mode; `chmod u+rw` or `chown` fixes them)",
            file);
    return fmt::format("fix the file by hand or restore it from {}", backups);
}

int run_doctor(const platform::Context& ctx, bool json)
{
    std::vector<Finding> findings = run_checks(ctx.home);
    bool failed = false, warned = false;
    for (const Finding& f : findings) {
        // The overall status is the worst seen: any Fail beats any Warn, which beats Ok.
        failed |= f.status == Status::Fail;
        warned |= f.status == Status::Warn;
    }
    if (json) {
        ojson checks = ojson::array();
        for (const Finding& f : findings)
            checks.push_back({{"check", f.check},
                              {"status", status_text(f.status)},
                              {"detail", f.detail},
                              {"hint", f.hint.empty() ? ojson(nullptr) : ojson(f.hint)}});
        ojson report{{"status", status_text(failed   ? Status::Fail
                                            : warned ? Status::Warn
                                                     : Status::Ok)},
                     {"checks", checks}};
        fmt::print(ctx.out, "{}\n", pretty_json(report));
    } else {
        std::string out;
        for (const Finding& f : findings) {
            // The status is padded to four characters, so "ok" lines up with "warn" and "fail".
            out += fmt::format("{:<4}  {}: {}", status_text(f.status), f.check, f.detail);
            if (!f.hint.empty()) out += fmt::format("; {}", f.hint);
            out += '\n';
        }
        fmt::print(ctx.out, "{}", out);
    }
    // Warnings alone still exit 0.
    return failed ? 1 : 0;
}

}  // namespace ovik::doctor
