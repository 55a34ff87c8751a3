#!/usr/bin/env bash
# scripts/sanitize.sh <address,undefined|thread> [ctest label regex]: the unit tests under sanitizers,
# built as unity builds with line tables only (file and line in the sanitizers' stack traces), with
# clang (scripts/sanitize_tree.sh). The AddressSanitizer tree also holds the libFuzzer targets (scripts/fuzz.sh builds and
# runs them there), so the libraries those read carry libFuzzer's coverage hooks. ThreadSanitizer builds only
# the test files of the tests that start threads, and runs those (label "threads", see
# cmake/qk_library.cmake).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kind=$1
labels=${2:-}
source "$here/scripts/sanitize_tree.sh"
sanitize_tree "$kind"
if [[ $kind == thread ]]; then
  # The libraries' test binaries hold only their thread tests there.
  "$here/scripts/build.sh" "$tree" "${tree_options[@]}" -- qk_thread_tests
  labels=${labels:-threads}
else
  "$here/scripts/build.sh" "$tree" "${tree_options[@]}"
fi
jobs=$(nproc)
if [[ $kind == thread ]]; then
  # The thread tests spend most of their time waiting on one another and on their children (a cold
  # run on 2 processors kept them busy 60 % of the time at one suite per processor): two suites per
  # processor keep them busy.
  jobs=$((2 * jobs))
else
  # Many of the address tree's suites wait on sockets, children and timers more than they compute:
  # three run per core, which keeps the cores busy.
  jobs=$((3 * jobs))
  # ctest starts the longest suites first once it knows their times (its CTestCostData.txt); a
  # fresh tree starts from those of one earlier run, scripts/asan_test_costs.txt, so the last
  # minute of the run is not one long suite alone. Only the order depends on them; a suite that
  # file does not name yet runs last.
  costs="$tree/Testing/Temporary/CTestCostData.txt"
  if [[ ! -f $costs ]]; then
    mkdir -p "${costs%/*}"
    cp "$here/scripts/asan_test_costs.txt" "$costs"
  fi
fi
args=(--test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600)
[[ -z "$labels" ]] || args+=(-L "$labels")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The crash report is best effort after a fatal fault; it is allowed calls that are not
# signal-safe, so TSan is told not to count them.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0
ctest "${args[@]}"
