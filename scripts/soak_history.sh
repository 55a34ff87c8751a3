#!/usr/bin/env bash
# Soaks the plug-in with generated histories of backups and restores (tests/e2e/e2e_history_test.cpp):
# for each seed, a history of that many operations on the simulated SQLDEMO/Sales through qkagent,
# then every visible backup restored and checked. The programs under test are a built tree's (the
# release tree of scripts/demo.sh by default); the histories are driven by the e2e test program of a
# tree built with its tests (scripts/test.sh builds one). One line per seed, then the verdict with
# the seeds that failed; exits 0 only when every history held.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'EOF'
usage: scripts/soak_history.sh [--seed=N | --seeds=A-B] [--length=L] [--checks=N] [--restores-at-once=N]
                               [--jobs=J] [--tree=TREE] [--driver=TREE] [--keep] [--plan]

Runs a generated history for each seed and prints a line per seed ("seed N: held ..." or "seed N:
FAILED ..." with its log), then "soak: ..." with the seeds that failed.

  --seed=N, --seeds=A-B   the seeds (default 1-20; also a list: --seeds=3,7,10-12)
  --length=L              operations per history (default 40)
  --checks=N              restores of each history's final checks at most (default 0: all drawn)
  --restores-at-once=N    restores of the final checks run at once (default 4)
  --jobs=J                histories at once (default 2)
  --tree=TREE             the built tree whose programs are tested (default build/release, which
                          scripts/demo.sh builds)
  --driver=TREE           a tree built with its tests, whose tests/e2e/e2e_tests drives the histories
                          (default build/san-address-undefined, which scripts/test.sh builds)
  --keep                  keep the scratch folder of a failed history (its path is in its log)
  --plan                  print each seed's operations and run nothing (a seed's operations are the
                          same at every length; which backup a restore takes is drawn as it goes)
EOF
}
seeds="1-20"
length=40
checks=0
at_once=4
jobs=2
tree="$here/build/release"
driver="$here/build/san-address-undefined"
keep=0
plan=0
for arg in "$@"; do
  case "$arg" in
    --seed=*) seeds=${arg#--seed=} ;;
    --seeds=*) seeds=${arg#--seeds=} ;;
    --length=*) length=${arg#--length=} ;;
    --checks=*) checks=${arg#--checks=} ;;
    --restores-at-once=*) at_once=${arg#--restores-at-once=} ;;
    --jobs=*) jobs=${arg#--jobs=} ;;
    --tree=*) tree=${arg#--tree=} ;;
    --driver=*) driver=${arg#--driver=} ;;
    --keep) keep=1 ;;
    --plan) plan=1 ;;
    --help | -h) usage; exit 0 ;;
    *) echo "soak: unknown argument '$arg' (--help says what it takes)" >&2; exit 2 ;;
  esac
done
for n in "$length" "$checks" "$at_once" "$jobs"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "soak: '$n' is not a number (--help says what it takes)" >&2; exit 2; }
done
# The seeds, each once: N, A-B, or a list of them separated by commas.
list=()
IFS=, read -ra parts <<<"$seeds"
for part in "${parts[@]}"; do
  if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
    for ((s = BASH_REMATCH[1]; s <= BASH_REMATCH[2]; s++)); do list+=("$s"); done
  elif [[ $part =~ ^[0-9]+$ ]]; then
    list+=("$part")
  else
    echo "soak: --seeds takes N, A-B or a list of them separated by commas, not '$seeds'" >&2
    exit 2
  fi
done
((${#list[@]})) || { echo "soak: --seeds names no seed" >&2; exit 2; }
((jobs >= 1 && at_once >= 1)) || { echo "soak: --jobs and --restores-at-once take 1 or more" >&2; exit 2; }
tree=$(cd "$tree" 2>/dev/null && pwd) || { echo "soak: --tree: there is no such folder (scripts/demo.sh builds build/release)" >&2; exit 2; }
missing=()
for program in bin/qkagent bin/qksql bin/qktar bin/qkstore standins/smo/qksql-sim; do
  [[ -x $tree/$program ]] || missing+=("$program")
done
((${#missing[@]} == 0)) || { echo "soak: $tree is not a built tree: it has no ${missing[*]}" >&2; exit 2; }
program="$driver/tests/e2e/e2e_tests"
[[ -x $program ]] || {
  echo "soak: --driver=$driver has no tests/e2e/e2e_tests: give a tree built with its tests (scripts/test.sh builds build/san-address-undefined)" >&2
  exit 2
}

if ((plan)); then
  for seed in "${list[@]}"; do
    QK_HISTORY_PLAN=1 QK_HISTORY_SEEDS="$seed" QK_HISTORY_LENGTH="$length" QK_HISTORY_TREE="$tree" \
      "$program" --gtest_filter='seeds/e2e_history.*/soak_from_the_environment' | grep '^seed '
  done
  exit 0
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/qksql-soak.XXXXXX")
echo "soak: seeds $seeds, $length operations each, programs of $tree; logs under $logs"
start=$EPOCHREALTIME
# One history: its line, and its seed in the failed list.
one() {
  local seed=$1 log="$logs/seed-$1.log" status=0
  local keep_env=()
  ((keep)) && keep_env=(QK_HISTORY_KEEP=1)
  env "${keep_env[@]}" QK_HISTORY_SEEDS="$seed" QK_HISTORY_LENGTH="$length" QK_HISTORY_CHECKS="$checks" \
    QK_HISTORY_JOBS="$at_once" QK_HISTORY_TREE="$tree" TZ=UTC ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    "$program" --gtest_filter='seeds/e2e_history.*/soak_from_the_environment' >"$log" 2>&1 || status=$?
  local summary
  summary=$(grep -m1 '^history seed=' "$log" | sed 's/^history seed=[0-9]* //' || true)
  if ((status == 0)); then
    echo "seed $seed: held ($summary)"
  else
    echo "seed $seed: FAILED (${summary:-no summary}); its log: $log"
    echo "$seed" >>"$logs/failed"
  fi
}
running=0
for seed in "${list[@]}"; do
  one "$seed" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
if [[ -s $logs/failed ]]; then
  failed=$(sort -n "$logs/failed" | tr '\n' ' ')
  echo "soak: ${#list[@]} histories of $length operations in $seconds s; failed seeds: ${failed% }"
  echo "soak: run one again with: scripts/soak_history.sh --seed=N --length=$length --tree=$tree"
  exit 1
fi
echo "soak: ${#list[@]} histories of $length operations in $seconds s; all held"
rm -rf "$logs"
