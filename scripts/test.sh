#!/usr/bin/env bash
# Builds everything (benchmarks included, so they keep compiling) with warnings as errors, links the
# lowest layers as shared objects that may use only the layers below them, and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
"$here/scripts/build.sh" "$here/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_WERROR=ON -DQK_CHECK_LAYERS=ON
ctest --test-dir "$here/build/test" --output-on-failure -j "$jobs" --timeout 300
