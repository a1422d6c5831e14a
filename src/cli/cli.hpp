// The command line: the whole command tree and the one table that maps each
// parsed command to its handler.
#pragma once

#include "cli/commands.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ovik::cli {

struct Parsed {
    // The command to run; absent when parsing itself ended the process.
    std::optional<Command> command;
    // When it did: 0 after help or version (printed to `out`), 2 after a usage
    // error (printed to `err` with a usage line).
    int exit_status = 0;
};

// Parses the arguments after the program name. Touches no file.
Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the handler of `command` and returns its exit status (0 unless the
// handler reports a finding, as `doctor` does); its Error propagates.
int dispatch(const Command& command);

// parse() then dispatch(): returns the exit status of help, version and usage
// errors, or the handler's; a handler's Error propagates.
int run(int argc, char** argv);

}  // namespace ovik::cli
