#!/usr/bin/env bash
# Sets up the machine when needed, then configures build/ and builds the program build/ovik.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

configure() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DOVIK_BUILD_TESTS=ON >/dev/null
}
# A build/ left by another checkout, generator or compiler cannot be configured
# again: start it afresh rather than fail.
if ! configure 2>/dev/null; then
  rm -rf build
  configure
fi
cmake --build build --target ovik
