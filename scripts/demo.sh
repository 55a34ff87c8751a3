#!/usr/bin/env bash
# The main job on its embedded default. Today: a tour of the client library.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DQK_BENCH=OFF -DQK_TESTS=OFF
"$here/build/release/demo/qkdemo" "$@"
