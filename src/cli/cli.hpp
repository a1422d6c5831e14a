// The command line: the whole command tree and the one table that maps each
// parsed command to its handler.
#pragma once

namespace ovik::cli {

// Parses the arguments and runs exactly one handler. Returns the exit status
// of help, version and usage errors (0 or 2), or 0 after a handler succeeded;
// a handler's Error propagates to the caller.
int run(int argc, char** argv);

}  // namespace ovik::cli
