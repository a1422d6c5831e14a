// The top-level account commands: `ovik` alone, login, import, list, show,
// remove, switch and quota. Their records, tree builders and handler bindings;
// the `account` set reuses the list, remove and add-api-key shapes.
#pragma once

#include "account/switch.hpp"
#include "cli/commands/record.hpp"

#include <cstdint>
#include <vector>

namespace ovik::cli {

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
    Text alias;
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
    bool json = false, show_secrets = false, force = false;
    std::string color = "auto";
    bool operator==(const List&) const = default;
};
// `show`
struct Show {
    bool json = false, show_secrets = false;
    bool operator==(const Show&) const = default;
};
// `remove`, `account remove`
struct Remove {
    std::string account;
    bool operator==(const Remove&) const = default;
};
// `quota`
struct Quota {
    std::vector<std::string> accounts;
    bool json = false;
    std::string color = "auto";
    bool watch = false;
    int interval = 60;
    bool operator==(const Quota&) const = default;
};
// `quota history`
struct QuotaHistory {
    std::optional<std::string> account;
    int days = 7;
    bool json = false;
    std::optional<Path> svg;
    std::string color = "auto";
    bool operator==(const QuotaHistory&) const = default;
};
// `switch` takes account::SwitchArgs.

void add_login(Tree& tree);
void add_import(Tree& tree);
void add_list(Tree& tree);
void add_show(Tree& tree);
void add_remove(Tree& tree);
void add_switch(Tree& tree);
void add_quota(Tree& tree);
// The shapes the `account` set shares.
void list_command(Tree& tree, CLI::App* app);
void remove_command(Tree& tree, CLI::App* app, const std::string& value_name);
void add_api_key_command(Tree& tree, CLI::App* app);

void handle(const NoCommand&, const platform::Context& ctx);
void handle(const Login& c, const platform::Context& ctx);
void handle(const OauthLogin& c, const platform::Context& ctx);
void handle(const AddApiKey& c, const platform::Context& ctx);
void handle(const Import& c, const platform::Context& ctx);
void handle(const List& c, const platform::Context& ctx);
void handle(const Show& c, const platform::Context& ctx);
void handle(const Remove& c, const platform::Context& ctx);
void handle(const account::SwitchArgs& c, const platform::Context& ctx);
void handle(const Quota& c, const platform::Context& ctx);
void handle(const QuotaHistory& c, const platform::Context& ctx);

}  // namespace ovik::cli
