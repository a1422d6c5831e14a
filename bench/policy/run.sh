#!/usr/bin/env bash
# The policy bench: builds the simulation from ovik's library and runs it (a
# few seconds, no network). Prints a table per scenario, switching mode and
# policy, and last the worst ratio of soonest-reset to the upper bound; exits
# non-zero when soonest-reset misses a goal (see bench/policy/README.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f build/build.ninja ] || scripts/build.sh >/dev/null
cmake --build build --target ovik_policy_bench >/dev/null
exec build/ovik_policy_bench
