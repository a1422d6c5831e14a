// `watch`: keeping Codex homes on a usable account (its record is account::WatchArgs).
#pragma once

#include "account/watch.hpp"
#include "cli/commands/record.hpp"

namespace ovik::cli {

void add_watch(Tree& tree);

void handle(const account::WatchArgs& c, const platform::Context& ctx);

}  // namespace ovik::cli
