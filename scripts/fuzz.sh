#!/usr/bin/env bash
# scripts/fuzz.sh [seconds per target, default 10 | --total=SECONDS]: builds the libFuzzer programs of
# fuzz/ (qk_fuzz_base, the lowest layers' targets, and qk_fuzz, the others) in the AddressSanitizer
# tree of scripts/sanitize.sh (clang; the libraries the targets read carry libFuzzer's coverage
# hooks) and runs each target on a copy of its seed corpus, as many at a time as there are processors: every seed first, then new inputs for
# that many seconds, or for an even share of the total (at least half a second each), so the
# stage's fuzzing costs the same however many targets there are.
# Each target's line says how long it ran and how many inputs it tried; a target that crashes
# leaves the input that caused it in the tree's fuzz/, as crash-<target>-<digest>, which
#   QK_FUZZ_TARGET=<target> build/san-address-undefined/fuzz/<its program> <that file>
# runs again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=10
total=""
case ${1:-} in
  --total=*) total=${1#--total=} ;;
  "") ;;
  *) seconds=$1 ;;
esac
[[ -z $total || $total =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "fuzz: --total needs seconds, not '$total'" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "fuzz: seconds per target expected, not '$seconds'" >&2; exit 2; }
source "$here/scripts/sanitize_tree.sh"
sanitize_tree address,undefined
"$here/scripts/build.sh" "$tree" "${tree_options[@]}" -- qk_fuzz_targets
dir="$tree/fuzz"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libFuzzer's own libraries come before the shared sanitizer run-time in a target's list, which
# loads it all the same.
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Each program names its targets when it is given none.
targets=()
declare -A program
for exe in "$dir/qk_fuzz_base" "$dir/qk_fuzz"; do
  [[ -x $exe ]] || { echo "fuzz: $exe was not built" >&2; exit 1; }
  mapfile -t names < <(env -u QK_FUZZ_TARGET "$exe" 2>&1 | sed -n 's/^  \([a-z0-9_]*\)$/\1/p')
  ((${#names[@]} > 0)) || { echo "fuzz: $exe lists no targets" >&2; exit 1; }
  for name in "${names[@]}"; do
    program[$name]=$exe
  done
  targets+=("${names[@]}")
done
if [[ -n $total ]]; then
  seconds=$(awk -v t="$total" -v n="${#targets[@]}" 'BEGIN { s = t / n; printf "%.2f", s < 0.5 ? 0.5 : s }')
fi

# One target on each processor, as many at a time as there are processors. Its time starts once
# every seed has run (libFuzzer's "INITED" line). libFuzzer's own time limit counts whole seconds
# from its start; the time is up instead when SIGUSR1 comes, which libFuzzer takes as a request to
# stop after the input at hand and print its statistics (exit 0). An input still running 25 s
# later is a hang, which it reports itself; a target still there 35 s after the signal is killed
# and fails.
fuzz_one() {
  local name=$1 start=$EPOCHREALTIME status=0 log="$work/$1.log" waited=0 exe=${program[$1]}
  # The log is there before the wait below reads it (the background start makes it a moment later).
  : >"$log"
  QK_FUZZ_TARGET=$name "$exe" -timeout=25 -print_final_stats=1 -artifact_prefix="$dir/crash-$name-" "$work/$name" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null && ! grep -qs 'INITED' "$log"; do sleep 0.1; done
  sleep "$seconds"
  kill -USR1 "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((waited++ < 350)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }' >"$work/$name.time"
  # A fault found as the time ran out still fails the target.
  if ((status == 0)) && ! grep -qE '^==[0-9]+==ERROR|^SUMMARY: |runtime error: ' "$log"; then
    echo ok >"$work/$name.status"
  else
    echo failed >"$work/$name.status"
  fi
}
jobs=$(nproc)
running=0
for name in "${targets[@]}"; do
  mkdir -p "$work/$name"
  if [[ -d "$here/fuzz/corpus/$name" ]]; then
    cp "$here/fuzz/corpus/$name/"* "$work/$name/"
  fi
  fuzz_one "$name" &
  if ((++running >= jobs)); then
    wait -n
    ((running--))
  fi
done
wait

status=0
for name in "${targets[@]}"; do
  if [[ $(cat "$work/$name.status") == ok ]]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz: $name ok (${runs:-?} runs in $(cat "$work/$name.time") s)"
  else
    tail -n 80 "$work/$name.log"
    echo "fuzz: $name failed; its input is in $dir/crash-$name-*, which QK_FUZZ_TARGET=$name ${program[$name]} <input> runs again" >&2
    status=1
  fi
done
exit $status
