/*
 * Each `run` and `ping` entry point passes only its command's name to not_ready.
 */
#include "runner/run_cmd.hpp"

#include "util/not_ready.hpp"

namespace ovik::runner {

void run_with_account_or_home(const RunArgs&) { not_ready("run"); }
void ping_codex(const PingArgs&) { not_ready("ping"); }

}  // namespace ovik::runner
