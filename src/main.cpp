// Entry point: run one command, print its error chain on failure.
#include "cli/cli.hpp"
#include "util/error.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        int status = ovik::cli::run(argc, argv);
        std::fflush(stdout);
        return status;
    } catch (const ovik::Error& e) {
        std::fflush(stdout);
        std::fputs(e.report().c_str(), stderr);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fputs(ovik::Error(e.what()).report().c_str(), stderr);
    }
    return 1;
}
