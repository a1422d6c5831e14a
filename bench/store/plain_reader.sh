#!/usr/bin/env bash
# The in-place store reader must stay linear in the number of keys a table
# holds: `ovik list` on a store with 4,000 and with 40,000 extra tables (what a
# damaged or hostile file may hold), five runs each; prints the median times
# and their ratio (goal <= 15x for ten times the tables: linear is 10x, the
# quadratic reader took about 100x).
# Usage: bench/store/plain_reader.sh [path/to/ovik]
set -euo pipefail
cd "$(dirname "$0")/../.."
OVIK="${1:-build/ovik}"
[ -x "$OVIK" ] || { echo "build $OVIK first (scripts/build.sh)" >&2; exit 1; }
OVIK="$(realpath "$OVIK")"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

median_of_runs() {  # HOME
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s.%N)
    HOME="$1" CODEX_HOME= "$OVIK" list >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", b - a}'
  done | sort -n | awk '{a[NR]=$1} END {print a[3]}'
}

times=()
for n in 4000 40000; do
  home="$WORK/h$n"
  HOME="$home" CODEX_HOME= "$OVIK" login api --key sk-bench --alias bench >/dev/null
  python3 -c "
import sys
with open(sys.argv[1], 'a') as f:
    for i in range(int(sys.argv[2])):
        f.write(f'[extra{i}]\nk = {i}\n')
" "$home/.codex/ovik.toml" "$n"
  times+=("$(median_of_runs "$home")")
done
ratio=$(awk -v a="${times[0]}" -v b="${times[1]}" 'BEGIN {printf "%.1f", b / a}')
echo "ovik list, store with extra tables: 4000 -> ${times[0]}s, 40000 -> ${times[1]}s"
echo "ratio ${ratio}x (goal <= 15x; linear 10x)"
