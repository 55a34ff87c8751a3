#!/usr/bin/env bash
# Builds everything (benchmarks included, so they keep compiling) with warnings as errors, links the
# lowest layers as shared objects that may use only the layers below them, and runs every test.
# A unity build (each batch of sources compiled as one, which halves the processor time) with line
# tables only for debug information: enough for a stack trace, and a quarter less to compile.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
"$here/scripts/build.sh" "$here/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_WERROR=ON -DQK_CHECK_LAYERS=ON \
  -DCMAKE_UNITY_BUILD=ON -DQK_DEBUG_INFO=1
ctest --test-dir "$here/build/test" --output-on-failure -j "$jobs" --timeout 300
