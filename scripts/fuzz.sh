#!/usr/bin/env bash
# scripts/fuzz.sh [seconds per target, default 10]: builds the libFuzzer targets of fuzz/ in the
# AddressSanitizer tree of scripts/sanitize.sh (clang; its libraries carry libFuzzer's coverage
# hooks) and runs each for that many seconds on a copy of its seed corpus, as many at a time as
# there are processors; a target that crashes leaves the input that caused it in the tree's fuzz/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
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

targets=("$dir"/fuzz_*)
[[ -x "${targets[0]}" ]] || { echo "fuzz: no targets built in $dir" >&2; exit 1; }

# One target on each processor, as many at a time as there are processors.
fuzz_one() {
  local exe=$1 name=$2
  # A single input running 25 s counts as a hang.
  if "$exe" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$dir/crash-$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    echo ok >"$work/$name.status"
  else
    echo failed >"$work/$name.status"
  fi
}
jobs=$(nproc)
running=0
for exe in "${targets[@]}"; do
  name=${exe##*/fuzz_}
  mkdir -p "$work/$name"
  if [[ -d "$here/fuzz/corpus/$name" ]]; then
    cp "$here/fuzz/corpus/$name/"* "$work/$name/"
  fi
  fuzz_one "$exe" "$name" &
  if ((++running >= jobs)); then
    wait -n
    ((running--))
  fi
done
wait

status=0
for exe in "${targets[@]}"; do
  name=${exe##*/fuzz_}
  if [[ $(cat "$work/$name.status") == ok ]]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz: $name ok (${runs:-?} runs in ${seconds}s)"
  else
    tail -n 80 "$work/$name.log"
    echo "fuzz: $name failed; its input is in $dir/crash-$name-*" >&2
    status=1
  fi
done
exit $status
