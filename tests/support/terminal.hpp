// Running the built `ovik` binary on a pseudo-terminal, the way a user at a
// terminal does: it is the controlling terminal and all three standard
// streams; keys are typed once the text they answer has been shown.
#pragma once

#include "support/e2e.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ovik::test {

struct TerminalRun {
    int status = -1;
    std::string screen;  // everything written on the terminal
    bool echo_after = false;  // whether the terminal echoes again once ovik has ended
};

struct TerminalSize {
    unsigned short columns = 100, rows = 30;
};

// Runs ovik with `args` in the sandbox's HOME and its `env` (plus TERM and a
// UTF-8 locale); each (shown, typed) pair types `typed` once `shown` appears
// after the previous one. The run is killed when it outlives the patience.
TerminalRun run_on_terminal(const Sandbox& sb, std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& answers, TerminalSize size = {});

}  // namespace ovik::test
