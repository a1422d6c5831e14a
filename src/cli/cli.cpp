// The program's one entry point behind main(): parse, then dispatch.
#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>

namespace ovik::cli {

int run(int argc, char** argv)
{
    Parsed parsed = parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), std::cout, std::cerr);
    std::cout.flush();
    if (!parsed.command) return parsed.exit_status;
    return dispatch(*parsed.command);
}

}  // namespace ovik::cli
