#!/usr/bin/env bash
# Builds ovik (Release, in build-release/) when needed and compares the start of
# the commands people put in a prompt or trigger with TAB against a trivial C++
# program, on a store of 50 accounts: bench/startup/run.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
ovik=$(bench/release_build.sh)
exec python3 bench/startup/bench.py --ovik "$ovik" "$@"
