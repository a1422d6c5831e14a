#!/usr/bin/env bash
# Installs the Debian packages that building ovik needs, only when missing; with --tests also the
# packages only the test run needs (servers the tests start), so a user who just builds gets none of them.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev
  libssl-dev libsqlite3-dev libmicrohttpd-dev libpq-dev libfmt-dev libgtest-dev libzstd-dev nettle-dev
  libsodium-dev  # the sync server's password hashes
  libcpp-httplib-dev  # only the tests' mock provider serves with it
  zlib1g-dev  # the tests serve gzip and deflate replies
  sqlite3 ca-certificates openssl dpkg-dev file
  python3  # the test run's layer check (scripts/check_layers.py)
  libsecret-1-dev  # Codex homes that keep their login in the keyring (opened at first use)
)

# Only the test run needs these.
test_packages=(
  # keyring
  dbus gnome-keyring libsecret-tools  # a private session bus and Secret Service for the keyring tests

  # postgresql
  postgresql  # the sync server tests start a throw-away cluster (scripts/pg_cluster.sh)

)
[ "${1:-}" = "--tests" ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
