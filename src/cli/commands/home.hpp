// The `home` set: named Codex homes kept in the store (list, create, bind,
// path, remove).
#pragma once

#include "cli/commands/record.hpp"

namespace ovik::cli {

struct HomeList {
    bool json = false;
    bool operator==(const HomeList&) const = default;
};
// Filled by `home create`: name and path are required at parse time, while account is a Text that
// stays empty unless --account is given.
struct HomeCreate {
    std::string name;
    Path path;
    Text account;
    bool operator==(const HomeCreate&) const = default;
};
// Filled by `home bind`; both fields come from required positionals, so a successful parse never
// leaves either unset.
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

void add_home(Tree& tree);

void handle(const HomeList& c, const platform::Context& ctx);
void handle(const HomeCreate& c, const platform::Context& ctx);
void handle(const HomeBind& c, const platform::Context& ctx);
void handle(const HomePath& c, const platform::Context& ctx);
void handle(const HomeRemove& c, const platform::Context& ctx);

}  // namespace ovik::cli
