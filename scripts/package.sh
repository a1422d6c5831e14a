#!/usr/bin/env bash
# Builds the Debian package with CPack (Release, in build-package/) and prints
# its path: build-package/ovik_<version>_<arch>.deb. Its dependencies are
# computed by dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIK_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DOVIK_ZSH_COMPLETION_DIR=share/zsh/vendor-completions >/dev/null
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/ovik_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/ovik_*.deb
