#!/usr/bin/env bash
# The main job on its embedded default. Today: a tour of the client library.
# The release tree (-O3, a unity build) also holds the benchmarks: build/release/bench/bench_*.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DQK_TESTS=OFF -DCMAKE_UNITY_BUILD=ON
"$here/build/release/demo/qkdemo" "$@"
