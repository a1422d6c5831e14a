#!/usr/bin/env bash
# Builds ovik (Release, in build-release/) when needed and prints the binary's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build-release
[ -f "$build/build.ninja" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target ovik >/dev/null
echo "$PWD/$build/ovik"
