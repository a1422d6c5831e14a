#!/usr/bin/env bash
# Session benchmark at two sizes of history: `session list --all-homes --json`
# against `sqlite3 -json` over the same rows, and `session visibility check
# --all-homes` against `head -n 25` over the same rollout files, with peak
# memory; then how each figure grows from the first size to the second.
# Exits 1 when a goal is missed. Not run in CI.
#
# Goals, at both sizes: the list at most 1.0x sqlite3; the list and the check
# at most 16 MB of peak memory. At the first size the check at most 3x head;
# at the second the check at most 1.0 s.
#
# Parameters (environment):
#   BENCH_HOMES=3
#   BENCH_THREADS=3000 (per home)  BENCH_ROLLOUTS=1500  BENCH_ROLLOUT_MB=1       the first size
#   BENCH_LARGE_THREADS=30000      BENCH_LARGE_ROLLOUTS=200  BENCH_LARGE_ROLLOUT_MB=1   the second
#   BENCH_META_KB=40 (metadata line)  BENCH_RUNS=5 (timed runs)  BENCH_TMP=/tmp (scratch parent)
#   OVIK=path (skip the build)
# Disk: about BENCH_ROLLOUTS x BENCH_ROLLOUT_MB (the other homes hold hard
# links) plus some 100 MB of databases per home at the second size; one size
# at a time.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
homes=${BENCH_HOMES:-3}
meta_kb=${BENCH_META_KB:-40}
runs=${BENCH_RUNS:-5}
tmp_parent=${BENCH_TMP:-/tmp}
max_rss_mb=16
max_list_ratio=1.0
max_check_head_ratio=3
max_check_large_s=1.0

for tool in python3 sqlite3 hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done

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

scratch=""
results=$(mktemp "$tmp_parent/ovik-bench-sessions-results.XXXXXX")
trap 'if [[ -n "$scratch" ]]; then rm -rf "$scratch"; fi; rm -f "$results"' EXIT

# run_point NAME THREADS ROLLOUTS ROLLOUT_MB: measures one size and appends
# its figures to $results as one JSON line.
run_point() {
  local name=$1 threads=$2 rollouts=$3 rollout_mb=$4
  local rollout_bytes need_kb avail_kb
  rollout_bytes=$(python3 -c "print(int($rollout_mb * 1024 * 1024))")
  need_kb=$(( rollouts * rollout_bytes / 1024 + homes * threads * 4 + 512 * 1024 ))
  avail_kb=$(df -Pk "$tmp_parent" | awk 'NR == 2 { print $4 }')
  echo "bench: $name: needs about $(( need_kb / 1024 )) MB in $tmp_parent, $(( avail_kb / 1024 )) MB free"
  if (( avail_kb < need_kb )); then
    echo "bench: not enough free space in $tmp_parent; lower the rollouts or their size, or set BENCH_TMP" >&2
    exit 1
  fi

  scratch=$(mktemp -d "$tmp_parent/ovik-bench-sessions.XXXXXX")
  echo "bench: $name: generating $homes homes x $threads threads, $rollouts rollouts of $rollout_mb MB in $scratch"
  python3 "$root/bench/sessions/generate.py" --out "$scratch" --homes "$homes" --threads "$threads" \
    --rollouts "$rollouts" --rollout-bytes "$rollout_bytes" --meta-bytes $(( meta_kb * 1024 )) \
    --schema "$root/tests/session/data/state_5_schema_codex-0.169.0.sql"

  # Every run starts from the databases as Codex left them (rows in the WAL):
  # whoever opens a database last and may write checkpoints it.
  local home_list=() k
  for (( k = 1; k <= homes; k++ )); do
    home_list+=("$scratch/home-$k")
    mkdir -p "$scratch/pristine/home-$k"
    cp "$scratch/home-$k"/state_5.sqlite* "$scratch/pristine/home-$k/"
  done
  local prepare="for k in \$(seq 1 $homes); do rm -f $scratch/home-\$k/state_5.sqlite*; cp $scratch/pristine/home-\$k/* $scratch/home-\$k/; done"

  mkdir -p "$scratch/user"
  export HOME="$scratch/user" CODEX_HOME="$scratch/home-1"

  local list_ovik="$OVIK session list --all-homes --json > /dev/null"
  local list_ref="for h in ${home_list[*]}; do sqlite3 -json \$h/state_5.sqlite 'SELECT * FROM threads'; done > /dev/null"
  local check_ovik="$OVIK session visibility check --all-homes > /dev/null"
  local sessions_dirs
  sessions_dirs=$(printf '%s/sessions ' "${home_list[@]}")
  local check_ref="find $sessions_dirs -name '*.jsonl' -print0 | xargs -0 head -n 25 > /dev/null"

  local rows issues
  eval "$prepare"
  rows=$("$OVIK" session list --all-homes --json | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
  eval "$prepare"
  issues=$("$OVIK" session visibility check --all-homes --json | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
  echo "bench: $name: $rows threads listed, $issues visibility issues"

  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$prepare" \
    --export-json "$scratch/list.json" -n "ovik session list" "$list_ovik" -n "sqlite3 -json" "$list_ref" >&2
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$prepare" \
    --export-json "$scratch/check.json" -n "ovik visibility check" "$check_ovik" -n "head -n 25" "$check_ref" >&2

  peak_kb() {  # peak resident memory of one run of a shell command, in KB
    eval "$prepare"
    /usr/bin/time -f %M -o "$scratch/rss" sh -c "$1"
    cat "$scratch/rss"
  }
  python3 - "$scratch/list.json" "$scratch/check.json" >>"$results" <<PY
import json, sys
def means(path):
    r = json.load(open(path))["results"]
    return r[0]["mean"], r[1]["mean"]
lo, lr = means(sys.argv[1])
co, cr = means(sys.argv[2])
print(json.dumps({"name": "$name", "data": "$homes homes x $threads threads, $rollouts rollouts x $rollout_mb MB",
                  "threads": $threads, "list": lo, "sqlite3": lr, "check": co, "head": cr,
                  "rss_list": $(peak_kb "$list_ovik") / 1024, "rss_sqlite3": $(peak_kb "$list_ref") / 1024,
                  "rss_check": $(peak_kb "$check_ovik") / 1024, "rss_head": $(peak_kb "$check_ref") / 1024}))
PY
  rm -rf "$scratch"
  scratch=""
}

run_point first "${BENCH_THREADS:-3000}" "${BENCH_ROLLOUTS:-1500}" "${BENCH_ROLLOUT_MB:-1}"
run_point second "${BENCH_LARGE_THREADS:-30000}" "${BENCH_LARGE_ROLLOUTS:-200}" "${BENCH_LARGE_ROLLOUT_MB:-1}"

python3 - "$results" <<PY
import json, sys
first, second = [json.loads(line) for line in open(sys.argv[1])]
missed = []
def goal(ok, what):
    if not ok:
        missed.append(what)
    return "ok" if ok else "MISSED"
print()
print(f"Metadata line $meta_kb KB; rows in the WAL; times are means of $runs runs.")
for p in (first, second):
    print(f"\n{p['name']} size: {p['data']}")
    ratio = p["list"] / p["sqlite3"]
    print(f"  session list --all-homes --json   {p['list']:7.3f} s   sqlite3 -json (same rows) {p['sqlite3']:7.3f} s"
          f"   {ratio:5.2f}x  (goal <= $max_list_ratio x: {goal(ratio <= $max_list_ratio, p['name'] + ' list vs sqlite3')})")
    head_ratio = p["check"] / p["head"]
    line = (f"  visibility check --all-homes      {p['check']:7.3f} s   head -n 25 (same files)   {p['head']:7.3f} s"
            f"   {head_ratio:5.2f}x")
    if p is first:
        line += f"  (goal <= $max_check_head_ratio x: {goal(head_ratio <= $max_check_head_ratio, 'first check vs head')})"
    else:
        line += f"  (goal <= $max_check_large_s s: {goal(p['check'] <= $max_check_large_s, 'second check time')})"
    print(line)
    for key, label, ref_key, ref_label in (("rss_list", "list", "rss_sqlite3", "sqlite3"),
                                           ("rss_check", "check", "rss_head", "head")):
        print(f"  peak memory of the {label:<5}           {p[key]:6.1f} MB   ({ref_label} {p[ref_key]:.1f} MB)"
              f"   (goal <= $max_rss_mb MB: {goal(p[key] <= $max_rss_mb, p['name'] + ' ' + label + ' memory')})")
growth = second["threads"] / first["threads"]
print(f"\nGrowth from the first size to the second ({growth:.0f}x the threads):")
for key, label in (("list", "list time"), ("sqlite3", "sqlite3 time"), ("check", "check time"),
                   ("rss_list", "list memory"), ("rss_check", "check memory")):
    print(f"  {label:<14} {second[key] / first[key]:6.2f}x")
if missed:
    print("\nbench: goals missed: " + ", ".join(missed))
    sys.exit(1)
print("\nbench: every goal met")
PY
