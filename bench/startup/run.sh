#!/usr/bin/env bash
# Builds ovik (Release, in build-release/) when needed and compares the start of
# the commands people put in a prompt or trigger with TAB against a trivial C++
# program, on a store of 50 accounts: bench/startup/run.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh
build=build-release
[ -f "$build/build.ninja" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target ovik >/dev/null
exec python3 bench/startup/bench.py --ovik "$build/ovik" "$@"
