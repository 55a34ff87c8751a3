#!/usr/bin/env bash
# scripts/fuzz.sh [seconds per target, default 10]: builds the libFuzzer targets of fuzz/ with clang
# and runs each for that many seconds on a copy of its seed corpus; stops at the first crash and
# leaves the input that caused it in build/fuzz/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
# clang, and libFuzzer's runtime (libclang_rt.fuzzer-x86_64.a is in libclang-rt-14-dev).
"$here/scripts/setup.sh" clang libclang-rt-14-dev

dir="$here/build/fuzz"
CC=clang CXX=clang++ "$here/scripts/build.sh" "$dir" -DQK_FUZZ=ON -DQK_TESTS=OFF -DQK_BENCH=OFF

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=("$dir"/fuzz/fuzz_*)
[[ -x "${targets[0]}" ]] || { echo "fuzz: no targets built in $dir/fuzz" >&2; exit 1; }
for exe in "${targets[@]}"; do
  name=${exe##*/fuzz_}
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d "$here/fuzz/corpus/$name" ]]; then
    cp "$here/fuzz/corpus/$name/"* "$corpus/"
  fi
  # A single input running 25 s counts as a hang.
  if ! "$exe" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$dir/crash-$name-" "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 80 "$work/$name.log"
    echo "fuzz: $name failed; its input is in $dir/crash-$name-*" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  echo "fuzz: $name ok (${runs:-?} runs in ${seconds}s)"
done
