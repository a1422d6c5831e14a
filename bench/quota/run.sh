#!/usr/bin/env bash
# Builds ovik (Release, in build-release/) when needed and runs the quota and
# start-up benchmark: bench/quota/run.sh [--runs N] [--accounts N] [--delay-ms N]
set -euo pipefail
cd "$(dirname "$0")/../.."
ovik=$(bench/release_build.sh)
exec python3 bench/quota/bench.py --ovik "$ovik" "$@"
