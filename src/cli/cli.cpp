#include "cli/cli.hpp"

#include "account/listing.hpp"

#include <cstdio>
#include <cstring>

namespace ovik::cli {

int run(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("ovik " OVIK_VERSION);
        return 0;
    }
    account::list_accounts(false, false);
    return 0;
}

}  // namespace ovik::cli
