#!/usr/bin/env bash
# Session benchmark: `session list --all-homes --json` against `sqlite3 -json`
# over the same rows, and `session visibility check --all-homes` against
# `head -n 25` over the same rollout files, with peak memory. Not run in CI.
#
# Parameters (environment):
#   BENCH_HOMES=3  BENCH_THREADS=5000 (per home)  BENCH_ROLLOUTS=5000
#   BENCH_ROLLOUT_MB=2 (size of each rollout)  BENCH_META_KB=40 (metadata line)
#   BENCH_RUNS=5 (timed runs)  BENCH_TMP=/tmp (scratch parent)  OVIK=path (skip the build)
# Disk: about BENCH_ROLLOUTS x BENCH_ROLLOUT_MB (10 GB by default; the other
# homes hold hard links) plus some 30 MB of databases per home.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
homes=${BENCH_HOMES:-3}
threads=${BENCH_THREADS:-5000}
rollouts=${BENCH_ROLLOUTS:-5000}
rollout_mb=${BENCH_ROLLOUT_MB:-2}
meta_kb=${BENCH_META_KB:-40}
runs=${BENCH_RUNS:-5}
tmp_parent=${BENCH_TMP:-/tmp}

for tool in python3 sqlite3 hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done

rollout_bytes=$(python3 -c "print(int($rollout_mb * 1024 * 1024))")
need_kb=$(( rollouts * rollout_bytes / 1024 + homes * 40 * 1024 + 512 * 1024 ))
avail_kb=$(df -Pk "$tmp_parent" | awk 'NR == 2 { print $4 }')
echo "bench: needs about $(( need_kb / 1024 )) MB in $tmp_parent, $(( avail_kb / 1024 )) MB free"
if (( avail_kb < need_kb )); then
  echo "bench: not enough free space in $tmp_parent; lower BENCH_ROLLOUTS or BENCH_ROLLOUT_MB, or set BENCH_TMP" >&2
  exit 1
fi

if [[ -z "${OVIK:-}" ]]; then
  echo "bench: building ovik (Release) in build-bench/"
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" --target ovik -j2 >/dev/null
  OVIK="$root/build-bench/ovik"
fi
if ! "$OVIK" session --help >/dev/null 2>&1; then
  echo "bench: $OVIK has no \`session\` commands" >&2
  exit 1
fi

scratch=$(mktemp -d "$tmp_parent/ovik-bench-sessions.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
echo "bench: generating $homes homes x $threads threads, $rollouts rollouts of $rollout_mb MB in $scratch"
python3 "$root/bench/sessions/generate.py" --out "$scratch" --homes "$homes" --threads "$threads" \
  --rollouts "$rollouts" --rollout-bytes "$rollout_bytes" --meta-bytes $(( meta_kb * 1024 )) \
  --schema "$root/tests/session/data/state_5_schema_codex-0.169.0.sql"

# Every run starts from the databases as Codex left them (rows in the WAL):
# whoever opens a database last checkpoints it, ovik and sqlite3 alike.
home_list=()
for (( k = 1; k <= homes; k++ )); do
  home_list+=("$scratch/home-$k")
  mkdir -p "$scratch/pristine/home-$k"
  cp "$scratch/home-$k"/state_5.sqlite* "$scratch/pristine/home-$k/"
done
prepare="for k in \$(seq 1 $homes); do rm -f $scratch/home-\$k/state_5.sqlite*; cp $scratch/pristine/home-\$k/* $scratch/home-\$k/; done"

mkdir -p "$scratch/user"
export HOME="$scratch/user" CODEX_HOME="$scratch/home-1"

list_ovik="$OVIK session list --all-homes --json > /dev/null"
list_ref="for h in ${home_list[*]}; do sqlite3 -json \$h/state_5.sqlite 'SELECT * FROM threads'; done > /dev/null"
check_ovik="$OVIK session visibility check --all-homes > /dev/null"
sessions_dirs=$(printf '%s/sessions ' "${home_list[@]}")
check_ref="find $sessions_dirs -name '*.jsonl' -print0 | xargs -0 head -n 25 > /dev/null"

eval "$prepare"
rows=$("$OVIK" session list --all-homes --json | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
eval "$prepare"
issues=$("$OVIK" session visibility check --all-homes --json | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
echo "bench: $rows threads listed, $issues visibility issues"

hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$prepare" \
  --export-json "$scratch/list.json" -n "ovik session list" "$list_ovik" -n "sqlite3 -json" "$list_ref" >&2
hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$prepare" \
  --export-json "$scratch/check.json" -n "ovik visibility check" "$check_ovik" -n "head -n 25" "$check_ref" >&2

peak_kb() {  # peak resident memory of one run of a shell command, in KB
  eval "$prepare"
  /usr/bin/time -f %M -o "$scratch/rss" sh -c "$1"
  cat "$scratch/rss"
}
rss_list_ovik=$(peak_kb "$list_ovik")
rss_list_ref=$(peak_kb "$list_ref")
rss_check_ovik=$(peak_kb "$check_ovik")
rss_check_ref=$(peak_kb "$check_ref")

python3 - "$scratch/list.json" "$scratch/check.json" <<PY
import json, sys
def means(path):
    r = json.load(open(path))["results"]
    return r[0]["mean"], r[1]["mean"]
lo, lr = means(sys.argv[1])
co, cr = means(sys.argv[2])
def line(label, a, ref_label, b, goal):
    ratio = a / b
    verdict = "ok" if ratio <= goal else "over goal"
    print(f"{label:<38} {a:8.3f} s   {ref_label:<26} {b:8.3f} s   {ratio:5.2f}x (goal <= {goal}x, {verdict})")
print()
print(f"Data: $homes homes x $threads threads (rows in the WAL), $rollouts rollouts x $rollout_mb MB, "
      f"metadata line $meta_kb KB")
line("session list --all-homes --json", lo, "sqlite3 -json (same rows)", lr, 1.5)
line("session visibility check --all-homes", co, "head -n 25 (same files)", cr, 3)
print(f"Peak RSS: list {$rss_list_ovik / 1024:.1f} MB (sqlite3 {$rss_list_ref / 1024:.1f} MB), "
      f"check {$rss_check_ovik / 1024:.1f} MB (head {$rss_check_ref / 1024:.1f} MB); "
      f"each rollout is $rollout_mb MB")
PY
