// Commands that start other programs under an account: `run` and `ping`
// (their records are runner::RunArgs and runner::PingArgs).
#pragma once

#include "cli/commands/record.hpp"
#include "runner/run.hpp"

namespace ovik::cli {

void add_run(Tree& tree);
void add_ping(Tree& tree);

// Returns the exit status of the command run.
int handle(const runner::RunArgs& c, const platform::Context& ctx);
void handle(const runner::PingArgs& c, const platform::Context& ctx);

}  // namespace ovik::cli
