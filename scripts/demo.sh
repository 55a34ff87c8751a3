#!/usr/bin/env bash
# The main job on its embedded default. Today: a tour of the client library.
# The release tree (-O2 without debug information, a unity build) also holds the benchmarks:
# build/release/bench/bench_*. CI builds it with these options and warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DQK_TESTS=OFF -DCMAKE_UNITY_BUILD=ON
"$here/build/release/demo/qkdemo" "$@"
