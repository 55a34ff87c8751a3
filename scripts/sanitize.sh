#!/usr/bin/env bash
# scripts/sanitize.sh <address,undefined|thread> [ctest label regex]: the unit tests under sanitizers,
# built as unity builds with line tables only (file and line in the sanitizers' stack traces).
# ThreadSanitizer builds only the test files of the tests that start threads, and runs those (label
# "threads", see cmake/qk_library.cmake).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kind=$1
labels=${2:-}
"$here/scripts/setup.sh"
dir="$here/build/san-${kind//,/-}"
options=(-DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE="$kind" -DQK_BENCH=OFF -DQK_WERROR=ON -DCMAKE_UNITY_BUILD=ON -DQK_DEBUG_INFO=1
         -DQK_TEST_GROUPS=ON)
if [[ $kind == thread ]]; then
  # The libraries' test binaries hold only their thread tests there.
  "$here/scripts/build.sh" "$dir" "${options[@]}" -DQK_THREAD_TESTS_ONLY=ON -- qk_thread_tests
  labels=${labels:-threads}
else
  "$here/scripts/build.sh" "$dir" "${options[@]}"
fi
args=(--test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600)
[[ -z "$labels" ]] || args+=(-L "$labels")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The crash report is best effort after a fatal fault; it is allowed calls that are not
# signal-safe, so TSan is told not to count them.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0
ctest "${args[@]}"
