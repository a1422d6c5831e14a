#!/usr/bin/env bash
# 50 writers on one store: `ovik login api` started all at once, then the same
# 50 commands one after another, each in a fresh HOME. Prints the updates lost
# (goal 0) and the wall time of the concurrent run against the sequential one
# (goal <= 1.2x: the store lock costs almost nothing). Three rounds, medians.
# Usage: bench/store/run.sh [path/to/ovik]
set -euo pipefail
cd "$(dirname "$0")/../.."
OVIK="${1:-build/ovik}"
[ -x "$OVIK" ] || { echo "build $OVIK first (scripts/build.sh)" >&2; exit 1; }
OVIK="$(realpath "$OVIK")"
N=50
ROUNDS=3
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
accounts_in() { grep -c '^\[\[accounts\]\]' "$1/.codex/ovik.toml" 2>/dev/null || echo 0; }

one() {  # HOME, index
  HOME="$1" CODEX_HOME= "$OVIK" login api --key "sk-bench-$2" --alias "w$2" >/dev/null 2>>"$1/errors"
}

concurrent_round() {
  local home="$WORK/c$1"; mkdir -p "$home"
  local start; start=$(now)
  local pids=()
  for i in $(seq 1 $N); do one "$home" "$i" & pids+=($!); done
  local failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  local end; end=$(now)
  local kept; kept=$(accounts_in "$home")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $(( N - failed - kept )) $failed"
}

sequential_round() {
  local home="$WORK/s$1"; mkdir -p "$home"
  local start; start=$(now)
  for i in $(seq 1 $N); do one "$home" "$i"; done
  local end; end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

conc_times=(); seq_times=(); lost_total=0; failed_total=0
for r in $(seq 1 $ROUNDS); do
  read -r t lost failed < <(concurrent_round "$r")
  conc_times+=("$t"); lost_total=$((lost_total + lost)); failed_total=$((failed_total + failed))
  seq_times+=("$(sequential_round "$r")")
done
conc=$(printf '%s\n' "${conc_times[@]}" | median)
seqt=$(printf '%s\n' "${seq_times[@]}" | median)
ratio=$(awk -v a="$conc" -v b="$seqt" 'BEGIN {printf "%.2f", a / b}')
echo "writers: $N concurrent, $ROUNDS rounds"
echo "lost updates: $lost_total (goal 0); failed commands: $failed_total"
echo "wall time: concurrent ${conc}s, sequential ${seqt}s, ratio ${ratio}x (goal <= 1.2x)"
