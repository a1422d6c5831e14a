// The `home` set: named Codex homes kept in the store (list, create, bind,
// path, remove).
#pragma once

#include "cli/commands/record.hpp"

namespace ovik::cli {

struct HomeList {
    bool json = false;
    bool operator==(const HomeList&) const = default;
};
struct HomeCreate {
    std::string name;
    Path path;
    Text account;
    bool operator==(const HomeCreate&) const = default;
};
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

void handle(const HomeList& c);
void handle(const HomeCreate& c);
void handle(const HomeBind& c);
void handle(const HomePath& c);
void handle(const HomeRemove& c);

}  // namespace ovik::cli
