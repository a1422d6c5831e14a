// What a command's handler takes from the process it runs in: the default Codex
// home, the environment, the clock and the output streams. Handlers receive it
// instead of looking these up, so a test runs one on a temporary home with its
// output captured and the real environment untouched. The command line builds
// the one real context from the process (cli/dispatch.cpp).
#pragma once

#include "platform/env.hpp"
#include "util/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace ovik::platform {

struct Context {
    // The default Codex home: where ovik.toml lives, and the home commands
    // without --codex-home work on.
    std::filesystem::path home;
    // The environment variables (CODEX_HOME behind --codex-home's default, ...).
    EnvLookup env = process_env();
    // Seconds since the Unix epoch.
    int64_t (*now)() = clock::now_seconds;
    // Where results and notices go.
    FILE* out = stdout;
    FILE* err = stderr;
};

}  // namespace ovik::platform
