#!/usr/bin/env bash
# scripts/build.sh <build dir> [cmake options...]: configures (once) and builds with Ninja.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$here" -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir"
